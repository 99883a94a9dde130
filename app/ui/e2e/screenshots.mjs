// Pictures of the window in both themes, both languages and two widths, into screenshots/.
import { mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { command, launchBrowser, slowFileServer, startHarness, until } from './lib.mjs';
import { SAMPLE_LIST, startStandin } from './standin.mjs';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'screenshots');
await mkdir(out, { recursive: true });

const harnessPath = process.env.KOLV_UI_HARNESS;
const files = harnessPath ? await slowFileServer(64 * 1024 * 1024, { chunk: 32 * 1024, delayMs: 100 }) : null;
const browser = await launchBrowser();

/** One server per picture set; the harness gets real downloads, the stand-in a fixed list. */
async function open(settings) {
  if (!harnessPath) return startStandin({ settings });
  const h = await startHarness(harnessPath, { KOLV_UPDATE_URL: files.url('missing/update.json') });
  const current = await command(h.base, 'get_settings');
  await command(h.base, 'save_settings', { settings: { ...current, ...settings } });
  await command(h.base, 'add_download', { url: files.url(encodeURIComponent('Lecture 12 - Signals and Systems.mp4')), dir: null, fileName: null, options: {}, start: true, cookies: null });
  await command(h.base, 'add_download', { url: files.url('annual-report.pdf'), dir: null, fileName: null, options: {}, start: false, cookies: null });
  return h;
}

try {
  for (const language of ['en', 'bn']) {
    for (const theme of ['light', 'dark']) {
      const server = await open({ language, theme });
      try {
        for (const [label, width] of [['desktop', 1120], ['narrow', 880]]) {
          const page = await browser.newPage({ viewport: { width, height: 700 } });
          await page.goto(server.base);
          await page.locator('.toolbar').waitFor();
          if (harnessPath) await until('a running row', async () => (await page.locator('.details .live').count()) > 0);
          else await page.locator(`tr[data-id="${SAMPLE_LIST[0].id}"]`).waitFor();
          await page.waitForTimeout(harnessPath ? 4000 : 300);
          await page.screenshot({ path: join(out, `${label}-${theme}-${language}.png`) });
          await page.close();
        }
      } finally {
        await server.stop();
      }
    }
  }
} finally {
  await browser.close();
  await files?.close();
}
console.log(`screenshots in ${out}${harnessPath ? '' : ' (stand-in list: KOLV_UI_HARNESS not set)'}`);
