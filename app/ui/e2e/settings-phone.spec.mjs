// The Settings dialog and the phone layout against the harness: a saved change comes back from
// get_settings as the program stored it, and an Android user agent gets the phone layout with its
// tabs, action sheet and mobile-data block.
import { command, launchBrowser, post, startHarness, until } from './lib.mjs';

export const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36';

/**
 * A fresh harness in English and a page of it as a phone sees it; `prepare` runs against the
 * harness before the page loads.
 */
async function withPhone(fn, prepare = async () => undefined) {
  const harness = await startHarness(process.env.KOLV_UI_HARNESS);
  const browser = await launchBrowser();
  try {
    const settings = await command(harness.base, 'get_settings');
    await command(harness.base, 'save_settings', { settings: { ...settings, language: 'en', theme: 'light' } });
    await prepare(harness.base);
    const context = await browser.newContext({ userAgent: ANDROID_UA, viewport: { width: 400, height: 820 }, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.goto(harness.base);
    await fn({ page, base: harness.base });
  } finally {
    await browser.close();
    await harness.stop();
  }
}

/** Registers the tests with the suite's runner. */
export function settingsPhoneTests({ test, withPage }) {
  test('the Settings dialog saves a change that get_settings then returns, and Cancel drops one', async () => {
    await withPage(async ({ page, base }) => {
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      let dialog = page.getByRole('dialog', { name: 'Settings' });
      // Side-by-side fields line up even when one label takes two lines.
      // Both read in one go: rows above them appear as the dialog's services answer.
      const [seed, upload] = await dialog.getByLabel('Keep seeding until uploaded = × size (0 = stop when done)').evaluate((el) => {
        const other = el.closest('.cols').querySelectorAll('input')[1];
        return [el.getBoundingClientRect().top, other.getBoundingClientRect().top];
      });
      if (Math.abs(seed - upload) > 0.5) throw new Error(`the seeding field sits at ${seed}, the upload limit at ${upload}`);
      // The browser button starts with "🧩": the machine needs a colour emoji font, or it is a box.
      const coloured = await page.evaluate(() => {
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 40;
        const g = canvas.getContext('2d');
        g.font = `28px ${getComputedStyle(document.body).fontFamily}`;
        g.fillText('🧩', 2, 32);
        const d = g.getImageData(0, 0, 40, 40).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 40) n += 1;
        return n;
      });
      if (coloured === 0) throw new Error('"🧩" draws without colour: no emoji font (fonts-noto-color-emoji)');
      await dialog.getByLabel('Downloads at the same time').fill('50');
      await dialog.getByLabel('Speed limit per download (KB/s, 0 = unlimited)').fill('250');
      await dialog.getByLabel('Start and stop downloads automatically').check();
      await dialog.getByLabel('Sat', { exact: true }).check();
      await dialog.getByLabel('Mon', { exact: true }).check();
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.waitFor({ state: 'detached' });
      const stored = await command(base, 'get_settings');
      const seen = [stored.max_concurrent, stored.speed_limit_kbps, stored.schedule.enabled, stored.schedule.days];
      if (JSON.stringify(seen) !== JSON.stringify([20, 250, true, [1, 6]])) throw new Error(`stored ${JSON.stringify(seen)}`);

      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      dialog = page.getByRole('dialog', { name: 'Settings' });
      const shown = await dialog.getByLabel('Downloads at the same time').inputValue();
      if (shown !== '20') throw new Error(`the next opening shows ${shown}`);
      await dialog.getByLabel('Downloads at the same time').fill('7');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      if ((await command(base, 'get_settings')).max_concurrent !== 20) throw new Error('Cancel saved the form');

      // The language applies as soon as the answer is in.
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      await page.getByRole('dialog', { name: 'Settings' }).locator('select').first().selectOption('bn');
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByRole('button', { name: 'সেটিংস', exact: true }).waitFor();
    });
  });

  test('an Android user agent gets the phone layout: tabs, a card with its sheet, and the data section', async () => {
    const add = (base) => command(base, 'add_download', { url: 'http://127.0.0.1:9/phone-test.bin', dir: null, fileName: null, options: null, start: false, cookies: null });
    await withPhone(async ({ page, base }) => {
      await page.locator('.phone').waitFor();
      if ((await page.locator('.toolbar').count()) !== 0) throw new Error('the desktop toolbar shows on a phone');
      await page.getByRole('button', { name: 'Downloads (1)' }).waitFor();
      await page.locator('.m-card', { hasText: 'phone-test.bin' }).click();
      const sheet = page.getByRole('dialog');
      await sheet.getByRole('button', { name: 'Resume' }).waitFor();
      await sheet.getByRole('button', { name: 'Cancel' }).click();
      await sheet.waitFor({ state: 'detached' });

      await page.getByRole('button', { name: 'Finished' }).click();
      await page.getByText('No finished downloads yet.').waitFor();
      await page.getByRole('button', { name: 'Settings' }).click();
      const dialog = page.getByRole('dialog', { name: 'Settings' });
      await dialog.getByText('Internet', { exact: true }).waitFor();
      await dialog.getByLabel('Monthly mobile data limit (MB, 0 = no limit)').fill('300');
      await dialog.getByLabel('Download only over Wi-Fi (wait while on mobile data)').check();
      if ((await dialog.getByText('Default download folder').count()) !== 0) throw new Error('the folder row shows on a phone');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.waitFor({ state: 'detached' });
      await until('the phone settings stored', async () => {
        const s = await command(base, 'get_settings');
        return s.wifi_only === true && s.data_caps['Mobile data'] === 300;
      });
    }, add);
  });

  test('the phone layout draws only the cards in view of a 10,000-download list; scrolling and the tabs bring the others', async () => {
    await withPhone(async ({ page, base }) => {
      await page.getByText('No downloads yet.', { exact: false }).first().waitFor();
      // Every third download unfinished, newest first on the card list.
      const now = 1765900000;
      const list = Array.from({ length: 10000 }, (_, k) => {
        const id = k + 1;
        const done = id % 3 !== 0;
        return {
          id, url: `http://127.0.0.1:9/file-${id}.bin`, dir: '/tmp', file_name: `file-${id}.bin`, final_path: null, size: 1000, downloaded: done ? 1000 : 10,
          status: done ? 'Completed' : 'Paused', error: null, category: ['video', 'music', 'documents'][id % 3], added_at: now + id, finished_at: done ? now + id : null,
          options: {}, speed: 0, connections: 0, stage: 'Done', parts_done: 0, parts_total: 0, segments: [], networks: [], note: null,
        };
      });
      await post(base, 'api/test/emit', { event: 'downloads', payload: list });
      await page.locator('.m-card[data-id="9999"]').waitFor();
      const drawn = () => page.locator('.m-card').count();
      const bounded = async (where) => {
        const n = await drawn();
        if (n === 0 || n > 60) throw new Error(`${where}: ${n} cards in the page`);
      };
      await bounded('at the top');
      // The oldest unfinished download is the last card: the scroll height holds all 3,333.
      await page.locator('.phone-list').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.locator('.m-card[data-id="3"]').waitFor();
      await bounded('at the bottom');
      await page.locator('.phone-list').evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
      await until('cards from the middle', async () => {
        const ids = await page.locator('.m-card').evaluateAll((cards) => cards.map((c) => Number(c.getAttribute('data-id'))));
        return ids.some((id) => id > 3000 && id < 7000);
      });
      await page.getByRole('button', { name: 'Finished (6667)' }).click();
      await page.locator('.phone-list').evaluate((el) => el.scrollTo(0, 0));
      await page.locator('.m-card[data-id="10000"]').waitFor();
      await bounded('on the Finished tab');
    });
  });
}
