// The page against the real program logic in `kolv-ui-harness`, in Debian's Chromium.
import { command, launchBrowser, post, slowFileServer, startHarness, until } from './lib.mjs';
import { addDialogTests } from './add-dialog.spec.mjs';
import { keyboardTests } from './keyboard.spec.mjs';
import { layoutTests } from './layout.spec.mjs';
import { settingsPhoneTests } from './settings-phone.spec.mjs';

const harnessPath = process.env.KOLV_UI_HARNESS;
if (!harnessPath) {
  console.log('skipped: KOLV_UI_HARNESS not set');
  process.exit(0);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

/** Thrown when the harness was built without a part the test needs; reported, not counted as a failure. */
class Skip extends Error {}

/** A fresh harness, file server and page in English for each test. */
async function withPage(fn) {
  const files = await slowFileServer();
  const harness = await startHarness(harnessPath, { KOLV_UPDATE_URL: files.url('missing/update.json') });
  const browser = await launchBrowser();
  try {
    const settings = await command(harness.base, 'get_settings');
    await command(harness.base, 'save_settings', { settings: { ...settings, language: 'en', theme: 'light' } });
    const page = await browser.newPage({ viewport: { width: 1120, height: 700 } });
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.goto(harness.base);
    await page.getByRole('button', { name: 'Add URL', exact: true }).waitFor();
    await fn({ page, base: harness.base, files });
  } finally {
    await browser.close();
    await harness.stop();
    await files.close();
  }
}

// Until the program learns a file name the row shows the address, which ends in the name as well.
const row = (page, name) => page.locator('tbody tr', { hasText: name });
const statusOf = (page, name) => row(page, name).locator('td.status-text').textContent();

test('a loopback download appears, runs with live details, pauses, resumes and completes', async () => {
  await withPage(async ({ page, files }) => {
    await page.getByRole('button', { name: 'Add URL', exact: true }).click();
    await page.getByLabel('Address (URL)').fill(files.url('big.bin'));
    await page.getByRole('button', { name: 'Start download' }).click();
    await row(page, 'big.bin').waitFor();
    await until('the download to run', async () => {
      const status = await statusOf(page, 'big.bin');
      if (status === 'Failed') throw new Error(await row(page, 'big.bin').getAttribute('title'));
      return status === 'Downloading';
    });

    // Nothing is selected, so the panel follows the running download.
    await page.locator('.details .live .ring').waitFor();
    await page.locator('.details .graph-line').waitFor();
    await until('the segment map', async () => (await page.locator('.details .segmap .seg').count()) > 0);
    await until('a speed in the row', async () => /\/s$/.test((await row(page, 'big.bin').locator('td').nth(3).textContent()) ?? ''));

    await row(page, 'big.bin').click();
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    await until('the pause', async () => (await statusOf(page, 'big.bin')) === 'Paused');
    await page.getByRole('button', { name: 'Resume', exact: true }).click();
    await until('the resume', async () => (await statusOf(page, 'big.bin')) !== 'Paused');

    files.state.fast = true;
    await until('completion', async () => (await statusOf(page, 'big.bin')) === 'Completed', 60000);
    await until('the full bar', async () => (await row(page, 'big.bin').locator('.bar-text').textContent()) === '100.0%');
    await page.locator('.details').getByRole('button', { name: 'Open', exact: true }).waitFor();
  });
});

test('notices show as toasts and handed-over links open the Add dialog', async () => {
  await withPage(async ({ page, base }) => {
    await post(base, 'api/test/emit', { event: 'notice', payload: 'data_limit:Wi-Fi, Ethernet' });
    await page.getByText('Monthly data limit reached: Wi-Fi, Ethernet').waitFor();
    const request = { url: 'http://127.0.0.1:9/handed.zip', referer: null, cookie: null, user_agent: null, file_name: null, quality: null, source: 'browser', force_site: false, cookies_txt: null };
    await post(base, 'api/test/external', [request]);
    await page.getByRole('dialog', { name: 'Download from browser' }).waitFor();
    await until('the handed-over address', async () => (await page.getByLabel('Address (URL)').inputValue()) === request.url);
  });
});

test('the folder picker fills the Add dialog', async () => {
  await withPage(async ({ page, base }) => {
    await post(base, 'api/test/pick-next', { path: '/tmp/kolv-picked' });
    await page.getByRole('button', { name: 'Add URL', exact: true }).click();
    await page.getByRole('button', { name: 'Browse…' }).click();
    await until('the picked folder', async () => (await page.getByLabel('Save to').inputValue()) === '/tmp/kolv-picked');
  });
});

addDialogTests({ test, withPage, Skip });
settingsPhoneTests({ test, withPage });
keyboardTests({ test, withPage });
layoutTests({ test, withPage });

test('the theme follows the setting, and the system for "system"; the language reaches the root element', async () => {
  await withPage(async ({ page, base }) => {
    const LIGHT = 'rgb(244, 246, 250)';
    const DARK = 'rgb(18, 21, 27)';
    const look = () =>
      page.evaluate(() => [getComputedStyle(document.body).backgroundColor, document.documentElement.getAttribute('data-theme'), document.documentElement.lang]);
    const cases = [
      ['light', 'dark', 'en', [LIGHT, 'light', 'en']],
      ['system', 'dark', 'bn', [DARK, null, 'bn']],
      ['system', 'light', 'en', [LIGHT, null, 'en']],
      ['dark', 'light', 'bn', [DARK, 'dark', 'bn']],
    ];
    for (const [theme, scheme, language, expected] of cases) {
      const settings = await command(base, 'get_settings');
      await command(base, 'save_settings', { settings: { ...settings, theme, language } });
      await page.emulateMedia({ colorScheme: scheme });
      await page.reload();
      await page.locator('.toolbar').waitFor();
      const seen = await look();
      if (JSON.stringify(seen) !== JSON.stringify(expected)) {
        throw new Error(`theme ${theme} under a ${scheme} system: got ${JSON.stringify(seen)}, expected ${JSON.stringify(expected)}`);
      }
    }
  });
});

let failed = 0;
let skipped = 0;
// KOLV_E2E_ONLY runs only the tests whose names contain its text.
const only = process.env.KOLV_E2E_ONLY ?? '';
for (const { name, fn } of tests.filter((x) => x.name.includes(only))) {
  const started = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    if (e instanceof Skip) {
      skipped += 1;
      console.log(`SKIP ${name}: ${e.message}`);
      continue;
    }
    failed += 1;
    console.log(`FAIL ${name}\n     ${e?.stack ?? e}`);
  }
}
const ran = tests.filter((x) => x.name.includes(only)).length;
console.log(`${ran - failed - skipped}/${ran} passed${skipped ? `, ${skipped} skipped` : ''}`);
process.exit(failed ? 1 : 0);
