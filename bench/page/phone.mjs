// The phone layout with a long download list, in Debian's Chromium as a phone: how soon the first
// card shows after load, how many cards are in the page, and how long a switch between the
// "Downloads" and "Finished" tabs takes until the new tab's cards are painted.
//
//   (cd app/ui && npm run build)
//   node bench/page/phone.mjs [rows ...]          e.g. node bench/page/phone.mjs 2000 10000
//   KOLV_PAGE_DIST=/other/dist node bench/page/phone.mjs 10000    another build of the page
//
// Serves the built page from the stand-in server (app/ui/e2e/standin.mjs) on 127.0.0.1.
import { launchBrowser } from '../../app/ui/e2e/lib.mjs';
import { ANDROID_UA } from '../../app/ui/e2e/settings-phone.spec.mjs';
import { startStandin } from '../../app/ui/e2e/standin.mjs';
import { makeList } from './lists.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(2000, 10000);
const SWITCHES = 6;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(browser, n) {
  const server = await startStandin({ list: makeList(n, 0), settings: { language: 'en', theme: 'light' } });
  const page = await browser.newPage({ viewport: { width: 400, height: 820 }, userAgent: ANDROID_UA, isMobile: true, hasTouch: true });
  try {
    await page.goto(server.base);
    await page.waitForFunction(() => document.querySelector('.m-card'), null, { polling: 'raf', timeout: 300000 });
    const shown = await page.evaluate(() => performance.now());
    const drawn = await page.evaluate(() => document.querySelectorAll('.m-card').length);

    // From the tap to the first frame painted after it, with the other tab's cards in the page.
    const switches = [];
    for (let i = 0; i < SWITCHES; i += 1) {
      const name = i % 2 === 0 ? 'Finished' : 'Downloads';
      const ms = await page.evaluate(
        (label) =>
          new Promise((resolve) => {
            const tab = [...document.querySelectorAll('.tabbar .tab')].find((b) => b.textContent.startsWith(label));
            const firstBefore = document.querySelector('.m-card')?.getAttribute('data-id');
            const started = performance.now();
            tab.click();
            const look = () => {
              const first = document.querySelector('.m-card')?.getAttribute('data-id');
              if (first && first !== firstBefore) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - started)));
              else requestAnimationFrame(look);
            };
            requestAnimationFrame(look);
          }),
        name,
      );
      switches.push(ms);
      await page.waitForTimeout(200);
    }
    return { n, shownMs: shown, drawn, switchMs: median(switches), switchMax: Math.max(...switches) };
  } finally {
    await page.close();
    await server.stop();
  }
}

const browser = await launchBrowser();
try {
  console.log('rows    first card after load   cards in page   tab switch (median / max)');
  for (const n of sizes) {
    const r = await measure(browser, n);
    console.log(`${String(r.n).padEnd(8)}${`${(r.shownMs / 1000).toFixed(2)} s`.padEnd(24)}${String(r.drawn).padEnd(16)}${r.switchMs.toFixed(0)} ms / ${r.switchMax.toFixed(0)} ms`);
  }
} finally {
  await browser.close();
}
