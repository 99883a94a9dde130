// A stand-in for the harness that serves the built page and answers commands from a fixed list, for
// looking at the page before the harness program is built. It runs no downloads.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// KOLV_PAGE_DIST serves another build of the page (a benchmark compares two).
const dist = process.env.KOLV_PAGE_DIST || join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const now = 1765900000;
const base = { dir: '/home/user/Downloads', final_path: null, error: null, finished_at: null, options: {}, speed: 0, connections: 0, stage: 'Done', parts_done: 0, parts_total: 0, segments: [], networks: [], note: null };
const MB = 1024 * 1024;

export const SAMPLE_LIST = [
  { ...base, id: 1, url: 'http://127.0.0.1:8000/ubuntu-24.04-desktop-amd64.iso', file_name: 'ubuntu-24.04-desktop-amd64.iso', size: 5.7 * 1024 * MB, downloaded: 2.31 * 1024 * MB, status: 'Downloading', category: 'compressed', added_at: now, speed: 6.4 * MB, connections: 8, stage: 'Downloading',
    segments: [[0, 800 * MB, 800 * MB], [800 * MB, 1600 * MB, 1400 * MB], [1600 * MB, 2400 * MB, 1900 * MB], [2400 * MB, 3200 * MB, 2500 * MB], [3200 * MB, 4000 * MB, 3500 * MB], [4000 * MB, 4800 * MB, 4100 * MB], [4800 * MB, 5836 * MB, 5000 * MB]],
    networks: [['127.0.0.2', 1.4 * 1024 * MB], ['127.0.0.3', 0.91 * 1024 * MB]] },
  { ...base, id: 2, url: 'http://127.0.0.1:8000/live/stream.m3u8', file_name: 'Lecture 12 – Signals and Systems.mp4', size: null, downloaded: 184 * MB, status: 'Downloading', category: 'video', added_at: now, speed: 1.2 * MB, connections: 4, stage: 'Downloading', parts_done: 61, parts_total: 240 },
  { ...base, id: 3, url: 'http://127.0.0.1:8000/music/album.zip', file_name: 'Rabindra Sangeet collection.zip', size: 412 * MB, downloaded: 150 * MB, status: 'Paused', category: 'compressed', added_at: now },
  { ...base, id: 4, url: 'http://127.0.0.1:8000/docs/report.pdf', file_name: 'annual-report-2025.pdf', final_path: '/home/user/Downloads/annual-report-2025.pdf', size: 3.2 * MB, downloaded: 3.2 * MB, status: 'Completed', category: 'documents', added_at: now, finished_at: now },
  { ...base, id: 5, url: 'http://127.0.0.1:8000/missing/setup.exe', file_name: 'setup.exe', size: null, downloaded: 0, status: 'Failed', category: 'programs', added_at: now, error: 'http status 404 not found' },
  { ...base, id: 6, url: 'http://127.0.0.1:8000/photos/holiday.jpg', file_name: 'holiday.jpg', size: 4.8 * MB, downloaded: 4.8 * MB, status: 'Completed', category: 'images', added_at: now, finished_at: now },
  { ...base, id: 7, url: 'http://127.0.0.1:8000/song.mp3', file_name: 'song.mp3', size: 9 * MB, downloaded: 0, status: 'Queued', category: 'music', added_at: now, stage: 'Probing' },
];

const SETTINGS = {
  download_dir: '/home/user/Downloads', category_folders: false, max_concurrent: 3, connections: 8, speed_limit_kbps: 0, convert_to_mp4: true, keep_ts: false,
  language: 'bn', theme: 'system', minimize_to_tray: true, browser_confirm: true, torrent_dht: true, torrent_listen: false, torrent_seed_ratio: 0,
  torrent_upload_kbps: 100, auto_update_tools: true, subtitle_langs: '', thumb_file: false, thumb_embed: true, multi_network: false, networks: [],
  data_caps: {}, schedule: { enabled: false, start: '02:00', stop: '08:00', days: [] }, when_done: 'none', wifi_only: false,
};

/** Serves the page at `http://127.0.0.1:PORT/standin/` with the given list and settings. */
export function startStandin({ list = SAMPLE_LIST, settings = {} } = {}) {
  const state = { list, settings: { ...SETTINGS, ...settings } };
  const streams = new Set();
  const answers = {
    list_downloads: () => state.list,
    get_settings: () => state.settings,
    save_settings: (a) => (state.settings = a.settings),
    app_version: () => '0.3.4',
    take_external_requests: () => [],
  };
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname.replace(/^\/standin\//, '');
    const body = await new Promise((r) => {
      let s = '';
      req.on('data', (c) => (s += c));
      req.on('end', () => r(s));
    });
    if (path === 'api/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write(': hello\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (path.startsWith('api/cmd/')) {
      const name = path.slice('api/cmd/'.length);
      const fn = answers[name];
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(fn ? { ok: true, value: fn(JSON.parse(body || '{}')) ?? null } : { ok: true, value: null }));
    }
    if (path === 'api/test/emit') {
      const { event, payload } = JSON.parse(body);
      for (const s of streams) s.write(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end('{"ok":true,"value":null}');
    }
    const file = path === '' ? 'index.html' : path;
    if (!['index.html', 'assets/app.js', 'assets/style.css'].includes(file)) {
      res.writeHead(404);
      return res.end();
    }
    const type = file.endsWith('.html') ? 'text/html' : file.endsWith('.js') ? 'text/javascript' : 'text/css';
    res.writeHead(200, { 'Content-Type': `${type}; charset=utf-8` });
    res.end(await readFile(join(dist, file)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        base: `http://127.0.0.1:${server.address().port}/standin/`,
        stop: () =>
          new Promise((done) => {
            for (const s of streams) s.destroy();
            server.closeAllConnections?.();
            server.close(() => done());
          }),
      });
    });
  });
}
