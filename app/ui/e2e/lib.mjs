// Shared pieces of the browser suites: the harness program, Debian's Chromium, and a slow loopback
// file server.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KOLV_CHROMIUM || '/usr/bin/chromium';

/**
 * Private folders for one run of the program: its own home, application data and downloads, DHT off
 * (it would reach for a public node) and power actions only recorded.
 */
export function privateEnvironment() {
  const root = mkdtempSync(join(tmpdir(), 'kolv-e2e-'));
  const env = {
    HOME: join(root, 'home'),
    APPDATA: join(root, 'roaming'),
    LOCALAPPDATA: join(root, 'local'),
    KOLV_DOWNLOADS: join(root, 'downloads'),
    XDG_RUNTIME_DIR: join(root, 'run'),
    // Browser manifests, desktop entries and mimeapps.list: never the user's own.
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    KOLV_DRY_RUN_ACTIONS: '1',
  };
  for (const dir of Object.values(env).slice(0, 7)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  const appDir = join(env.APPDATA, 'com.orva.downloadmanager');
  mkdirSync(appDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(appDir, 'settings.json'), JSON.stringify({ torrent_dht: false }));
  return { env, remove: () => rmSync(root, { recursive: true, force: true }) };
}

/** Starts `kolv-ui-harness` and waits for the page address it prints; closing its stdin ends it. */
export function startHarness(path, extraEnv = {}) {
  const folders = privateEnvironment();
  return new Promise((resolve, reject) => {
    const env = { ...process.env, ...folders.env, ...extraEnv };
    const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'], env });
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('the harness printed no address within 30 s')), 30000);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the harness ended early (exit ${code})`));
    });
    lines.on('line', (line) => {
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/[^\s]*\/)\s*$/.exec(line.trim());
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({
        base: m[1],
        downloads: env.KOLV_DOWNLOADS,
        stop: () =>
          new Promise((done) => {
            const finish = () => {
              folders.remove();
              done();
            };
            if (child.exitCode !== null || child.signalCode !== null) return finish();
            child.once('exit', finish);
            child.stdin.end();
            setTimeout(() => child.kill('SIGKILL'), 10000).unref();
          }),
      });
    });
  });
}

/** Launches Debian's Chromium, never a downloaded one, with everything that would reach the network off. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--dns-prefetch-disable',
      // Chromium resolves and probes DNS-over-HTTPS servers on its own: no name leaves the machine.
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
      '--disable-features=DnsOverHttps,AsyncDns,OptimizationHints,MediaRouter,Translate,NetworkTimeServiceQuerying',
    ],
  });
}

/** POSTs JSON to the harness and returns the parsed answer. */
export async function post(base, path, body) {
  const res = await fetch(new URL(path, base), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return res.json();
}

/** Runs a command through the harness; throws with the program's text when it fails. */
export async function command(base, name, args = {}) {
  const answer = await post(base, `api/cmd/${name}`, args);
  if (!answer.ok) throw new Error(`${name}: ${answer.error}`);
  return answer.value;
}

/**
 * A file server on 127.0.0.1 that answers ranges and sends slowly (a chunk every `delayMs`) until
 * `fast` is set, so a running download stays visible for as long as a test needs.
 */
export function slowFileServer(size = 6 * 1024 * 1024, { chunk = 16 * 1024, delayMs = 100 } = {}) {
  const body = Buffer.alloc(size);
  for (let i = 0; i < size; i++) body[i] = (i * 31 + 7) & 0xff;
  const state = { fast: false, requests: 0 };
  const sockets = new Set();
  const server = createServer((req, res) => {
    state.requests += 1;
    // Anything under /missing/ is absent: a failing download, and the update check's address.
    if ((req.url ?? '').startsWith('/missing/')) {
      res.writeHead(404, { 'Content-Length': 0 });
      return res.end();
    }
    let start = 0;
    let end = size - 1;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    const headers = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes', 'Last-Modified': 'Wed, 01 Jan 2025 00:00:00 GMT', ETag: '"kolv-e2e"' };
    if (range) {
      start = Number(range[1]);
      end = range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
      res.writeHead(206, { ...headers, 'Content-Range': `bytes ${start}-${end}/${size}`, 'Content-Length': end - start + 1 });
    } else {
      res.writeHead(200, { ...headers, 'Content-Length': size });
    }
    if (req.method === 'HEAD') return res.end();
    let at = start;
    const pump = () => {
      if (res.destroyed) return;
      while (at <= end) {
        const next = Math.min(end + 1, at + chunk);
        const more = res.write(body.subarray(at, next));
        at = next;
        if (!state.fast) return setTimeout(pump, delayMs);
        if (!more) return res.once('drain', pump);
      }
      res.end();
    };
    pump();
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: (name) => `http://127.0.0.1:${port}/${name}`,
        state,
        size,
        close: () =>
          new Promise((done) => {
            for (const s of sockets) s.destroy();
            server.close(() => done());
          }),
      });
    });
  });
}

/** Waits until `check` returns a truthy value, polling; fails with `what` after `ms`. */
export async function until(what, check, ms = 20000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      if (e?.constructor?.name === 'Skip') throw e;
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
