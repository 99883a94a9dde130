// Typing into the Add dialog while downloads run, in Debian's Chromium: the time from each key
// press to the first frame painted after the field took the character, with a "downloads" event
// carrying the whole list every 500 ms as the program sends it.
//
//   (cd app/ui && npm run build)
//   node bench/page/typing.mjs [rows] [running]     default 2000 rows, 10 running
//   KOLV_PAGE_DIST=/other/dist node bench/page/typing.mjs    another build of the page
//   KOLV_BENCH_CPU_SLOWDOWN=4 node bench/page/typing.mjs     the page's CPU made 4 times slower
//   KOLV_BENCH_CSS='.fill{animation:none}' node bench/page/typing.mjs   one cause at a time
//
// Serves the built page from the stand-in server (app/ui/e2e/standin.mjs) on 127.0.0.1.
import { launchBrowser } from '../../app/ui/e2e/lib.mjs';
import { startStandin } from '../../app/ui/e2e/standin.mjs';
import { makeList } from './lists.mjs';

const rows = Number(process.argv[2]) || 2000;
const running = Number(process.argv[3]) || 10;
// A link of 44 characters, typed twice: the dialog's address field, as a person pastes by hand.
const TEXT = 'https://127.0.0.1:8000/files/lecture-01.mp4';
const ROUNDS = 2;
// Between two keys, as a quick typist: 60 to 140 ms, so the keys fall at every point of the
// 500 ms event cycle.
const gap = (i) => 60 + ((i * 37) % 81);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];

let tick = 0;
const server = await startStandin({ list: makeList(rows, tick, running), settings: { language: 'en', theme: 'light' } });
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1120, height: 700 } });
  // A slower CPU stands in for a slower machine or web view (the desktop window paints in software).
  const slowdown = Number(process.env.KOLV_BENCH_CPU_SLOWDOWN) || 1;
  if (slowdown > 1) await (await page.context().newCDPSession(page)).send('Emulation.setCPUThrottlingRate', { rate: slowdown });
  await page.goto(server.base);
  await page.waitForFunction(() => document.querySelector('tbody tr[data-id]'), null, { polling: 'raf', timeout: 120000 });
  if (process.env.KOLV_BENCH_CSS) await page.addStyleTag({ content: process.env.KOLV_BENCH_CSS });

  let stop = false;
  const events = (async () => {
    while (!stop) {
      tick += 1;
      const body = JSON.stringify({ event: 'downloads', payload: makeList(rows, tick, running) });
      await fetch(new URL('api/test/emit', server.base), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      await new Promise((r) => setTimeout(r, 500));
    }
  })();
  await page.waitForTimeout(1500);

  // From the key's own time stamp (when the browser received it, so a busy main thread counts) to
  // the end of the first frame painted after the field's "input" event.
  await page.evaluate(() => {
    window.__keys = [];
    let started = null;
    window.addEventListener('keydown', (e) => (started = e.timeStamp), true);
    window.addEventListener(
      'input',
      () => {
        const from = started;
        if (from === null) return;
        started = null;
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => window.__keys.push(performance.now() - from);
          channel.port2.postMessage(null);
        });
      },
      true,
    );
  });

  const samples = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    await page.getByRole('button', { name: 'Add URL' }).click();
    const field = page.getByLabel('Address (URL)');
    await field.waitFor();
    await page.waitForTimeout(600);
    for (let i = 0; i < TEXT.length; i += 1) {
      await page.keyboard.press(TEXT[i] === ':' ? 'Shift+Semicolon' : TEXT[i]);
      await page.waitForTimeout(gap(i));
    }
    await page.waitForTimeout(300);
    const typed = await field.inputValue();
    if (typed !== TEXT) throw new Error(`the field reads "${typed}"`);
    samples.push(...(await page.evaluate(() => window.__keys.splice(0))));
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
  }
  stop = true;
  await events;
  console.log(`rows ${rows}, running ${running}, CPU slowdown ${slowdown}, keys ${samples.length}`);
  console.log(`key → frame: median ${median(samples).toFixed(1)} ms, 90th ${quantile(samples, 0.9).toFixed(1)} ms, max ${Math.max(...samples).toFixed(1)} ms`);
} finally {
  await browser.close();
  await server.stop();
}
