// The page with a long download list, in Debian's Chromium: how soon the rows show after load, how
// long a click takes to highlight its row, and how busy the page's main thread is while a
// "downloads" event with the whole list arrives every 500 ms (one download running).
//
//   (cd app/ui && npm run build)
//   node bench/page/list.mjs [rows ...]          e.g. node bench/page/list.mjs 2000 10000
//   KOLV_PAGE_DIST=/other/dist node bench/page/list.mjs 2000    another build of the page
//   KOLV_BENCH_REDUCED_MOTION=1 node bench/page/list.mjs        without the live animations
//
// Serves the built page from the stand-in server (app/ui/e2e/standin.mjs) on 127.0.0.1.
import { launchBrowser } from '../../app/ui/e2e/lib.mjs';
import { startStandin } from '../../app/ui/e2e/standin.mjs';
import { makeList } from './lists.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(2000, 10000);
const BUSY_SECONDS = 10;
const CLICKS = 15;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(browser, n) {
  let tick = 0;
  const server = await startStandin({ list: makeList(n, tick), settings: { language: 'en', theme: 'light' } });
  const page = await browser.newPage({ viewport: { width: 1120, height: 700 } });
  // KOLV_BENCH_REDUCED_MOTION=1 measures without the live animations, to tell their share apart.
  if (process.env.KOLV_BENCH_REDUCED_MOTION) await page.emulateMedia({ reducedMotion: 'reduce' });
  try {
    await page.goto(server.base);
    // KOLV_BENCH_CSS adds a style sheet, to look at one cause at a time.
    if (process.env.KOLV_BENCH_CSS) await page.addStyleTag({ content: process.env.KOLV_BENCH_CSS });
    await page.waitForFunction(() => document.querySelector('tbody tr[data-id]'), null, { polling: 'raf', timeout: 120000 });
    const shown = await page.evaluate(() => performance.now());
    const drawn = await page.evaluate(() => document.querySelectorAll('tbody tr[data-id]').length);

    // The events, one every 500 ms, as the program sends them.
    let stop = false;
    const events = (async () => {
      while (!stop) {
        tick += 1;
        const body = JSON.stringify({ event: 'downloads', payload: makeList(n, tick) });
        await fetch(new URL('api/test/emit', server.base), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
        await new Promise((r) => setTimeout(r, 500));
      }
    })();
    await page.waitForTimeout(1500);

    // Busy share of the main thread over a quiet stretch of events.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const before = await task();
    const wallStart = Date.now();
    await page.waitForTimeout(BUSY_SECONDS * 1000);
    const busy = (await task()) - before;
    const busyShare = busy / ((Date.now() - wallStart) / 1000);

    // Click to highlight: from the press to the first frame painted with the row selected.
    await page.evaluate(() => {
      window.__clicks = [];
      document.addEventListener(
        'mousedown',
        (e) => {
          const row = e.target.closest('tr[data-id]');
          if (!row) return;
          const started = performance.now();
          const id = row.getAttribute('data-id');
          const look = () => {
            const now = document.querySelector(`tr[data-id="${id}"]`);
            if (now && now.classList.contains('selected')) requestAnimationFrame(() => window.__clicks.push(performance.now() - started));
            else requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        },
        true,
      );
    });
    const rows = page.locator('tbody tr[data-id]');
    for (let i = 0; i < CLICKS; i += 1) {
      await rows.nth(i % Math.min(10, await rows.count())).click();
      await page.waitForTimeout(120);
    }
    const clicks = await page.evaluate(() => window.__clicks);
    stop = true;
    await events;
    return { n, shownMs: shown, drawn, busyShare, clickMs: median(clicks), clickMax: Math.max(...clicks) };
  } finally {
    await page.close();
    await server.stop();
  }
}

const browser = await launchBrowser();
try {
  console.log('rows    rows shown after load   rows in page   main thread busy   click → highlight (median / max)');
  for (const n of sizes) {
    const r = await measure(browser, n);
    console.log(
      `${String(r.n).padEnd(8)}${`${(r.shownMs / 1000).toFixed(2)} s`.padEnd(24)}${String(r.drawn).padEnd(15)}${`${(r.busyShare * 100).toFixed(1)} %`.padEnd(19)}${r.clickMs.toFixed(0)} ms / ${r.clickMax.toFixed(0)} ms`,
    );
  }
} finally {
  await browser.close();
}
