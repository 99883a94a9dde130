// Pictures of the Add, Delete and browser-guide dialogs and the update strip in both themes and both
// languages, into screenshots/dialogs/. Runs on the stand-in server (no downloads needed): the
// answers the dialogs ask for are given by intercepting their commands.
//   npm run build && node e2e/add-dialog-screenshots.mjs
import { mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './lib.mjs';
import { startStandin } from './standin.mjs';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'screenshots', 'dialogs');
await mkdir(out, { recursive: true });

const MB = 1024 * 1024;
const ANSWERS = {
  site_info: {
    title: 'Evening raga',
    duration: 754,
    heights: [1080, 720, 480, 360],
    options: [
      { value: '1080', label: '1080p', size: 212 * MB },
      { value: '720', label: '720p', size: 118 * MB },
      { value: '480', label: '480p', size: 64 * MB },
      { value: '360', label: '360p', size: 0 },
    ],
    audio_size: 11 * MB,
  },
  torrent_files: {
    name: 'Open Movie Collection',
    total_size: 3 * 1024 * MB,
    files: [
      { index: 0, name: 'Open Movie Collection/01 - A very long title that does not fit in one line of the list box.mkv', size: 1400 * MB },
      { index: 1, name: 'Open Movie Collection/02 - Second.mkv', size: 1200 * MB },
      { index: 2, name: 'Open Movie Collection/subtitles/bn.srt', size: 48 * 1024 },
      { index: 3, name: 'Open Movie Collection/README.txt', size: 2048 },
    ],
  },
  site_playlist: {
    title: 'Lectures, term 1',
    entries: Array.from({ length: 9 }, (_, i) => ({ url: `https://www.youtube.com/watch?v=${i}`, title: `Lecture ${i + 1}: Signals / Systems`, duration: i === 3 ? null : 1800 + i * 61 })),
  },
  browser_status: {
    registered: false,
    error: 'could not write the manifest for Chromium',
    extension_seen: 1765890000,
    chromium_dir: '/usr/share/kolv/extension-chrome-edge',
    browsers: [
      { id: 'chrome', name: 'Chrome', installed: true, page: 'chrome://extensions' },
      { id: 'edge', name: 'Edge', installed: false, page: 'edge://extensions' },
      { id: 'brave', name: 'Brave', installed: true, page: 'brave://extensions' },
      { id: 'opera', name: 'Opera', installed: false, page: 'opera://extensions' },
      { id: 'firefox', name: 'Firefox', installed: true, page: 'about:debugging' },
    ],
  },
  update_status: { current: '0.3.4', version: '0.4.0', url: 'http://127.0.0.1/x', size: 48 * MB, sha256: '' },
};

async function answerCommands(page) {
  let statusCalls = 0;
  await page.route('**/api/cmd/*', async (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    if (!(name in ANSWERS)) return route.fallback();
    let value = ANSWERS[name];
    // The first look finds no extension, so the banner offers the guide; the guide then sees it.
    if (name === 'browser_status' && statusCalls++ === 0) value = { ...value, extension_seen: null };
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
  });
}

const browser = await launchBrowser();
try {
  for (const language of ['en', 'bn']) {
    for (const theme of ['light', 'dark']) {
      const server = await startStandin({ settings: { language, theme, subtitle_langs: 'bn,en' } });
      const shot = async (name, setup, width = 1120, init = null) => {
        const page = await browser.newPage({ viewport: { width, height: 760 } });
        await answerCommands(page);
        if (init) await page.addInitScript(init);
        await page.goto(server.base);
        await page.locator('.toolbar').waitFor();
        await setup(page);
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(out, `${name}-${theme}-${language}.png`) });
        await page.close();
      };
      const openAdd = async (page, url) => {
        await page.locator('.toolbar button.tool').first().click();
        await page.locator('.modal input').first().fill(url);
      };
      try {
        await shot('add-site', async (page) => {
          await openAdd(page, 'https://www.youtube.com/watch?v=abc');
          await page.locator('.modal select').waitFor();
          await page.waitForTimeout(900);
          await page.locator('.modal .btn.link').last().click();
        });
        await shot('add-torrent', async (page) => {
          await openAdd(page, 'http://127.0.0.1:8000/open-movies.torrent');
          await page.locator('.modal .field .btn').nth(1).click();
          await page.locator('.list-row').first().waitFor();
          await page.locator('.list-row input').nth(1).click();
        });
        await shot('add-playlist', async (page) => {
          await openAdd(page, 'https://www.youtube.com/watch?v=1&list=PLabc');
          await page.locator('.modal .field .btn').nth(2).click();
          await page.locator('.list-row').first().waitFor();
        }, 880);
        await shot('delete', async (page) => {
          await page.locator('tr[data-id]').first().click();
          await page.keyboard.press('Delete');
          await page.locator('.modal').waitFor();
        });
        // With the update put off, the extension banner stands in its place and opens the guide.
        await shot(
          'guide',
          async (page) => {
            await page.locator('.strip .btn.primary').click();
            await page.locator('.guide-status').waitFor();
          },
          1120,
          () => window.localStorage.setItem('kolv-update-skip', '0.4.0'),
        );
        await shot(
          'banner',
          async (page) => {
            await page.locator('.strip').waitFor();
          },
          880,
          () => window.localStorage.setItem('kolv-update-skip', '0.4.0'),
        );
        // The phone layout shares the dialogs; its Add dialog drops the folder and the torrent button.
        const phone = await browser.newPage({ viewport: { width: 400, height: 820 }, userAgent: 'Mozilla/5.0 (Linux; Android 14) Mobile' });
        await answerCommands(phone);
        await phone.goto(server.base);
        await phone.locator('.phone-add').click();
        await phone.locator('.modal input').first().fill('https://www.youtube.com/watch?v=abc');
        await phone.locator('.modal select').waitFor();
        await phone.waitForTimeout(900);
        await phone.screenshot({ path: join(out, `add-phone-${theme}-${language}.png`) });
        await phone.close();
      } finally {
        await server.stop();
      }
    }
  }
} finally {
  await browser.close();
}
console.log(`screenshots in ${out}`);
