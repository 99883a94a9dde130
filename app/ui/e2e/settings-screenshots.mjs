// Pictures of the Settings dialog and the phone layout in both themes and both languages, into
// screenshots/settings/. Runs on the stand-in server; the services the dialog shows are answered by
// intercepting their commands.
//   npm run build && node e2e/settings-screenshots.mjs
import { mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './lib.mjs';
import { ANDROID_UA } from './settings-phone.spec.mjs';
import { startStandin } from './standin.mjs';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'screenshots', 'settings');
await mkdir(out, { recursive: true });

const MB = 1024 * 1024;
const ANSWERS = {
  browser_status: { registered: true, host_path: '/usr/lib/kolv/kolv-native-host', error: null, extension_id: 'lkpjmahcgnobifedlkahpjnmcogbeifd', extension_seen: null, extension_family: null, chromium_dir: null, firefox_dir: null, browsers: [] },
  torrent_handler_status: { magnet: true, torrent: true },
  list_networks: [
    { name: 'Wi-Fi', kind: 'wifi', ipv4: '192.168.1.23', usable: true, used_bytes: 3.4 * 1024 * MB },
    { name: 'Ethernet', kind: 'ethernet', ipv4: '10.0.0.5', usable: true, used_bytes: 0 },
    { name: 'USB tether', kind: 'mobile', ipv4: null, usable: false, used_bytes: 212 * MB },
  ],
  tools_status: [
    { name: 'ffmpeg', path: '/usr/bin/ffmpeg', source: 'system', version: '5.1.6-0+deb12u1' },
    { name: 'yt-dlp', path: '/home/user/.local/share/com.orva.downloadmanager/tools/yt-dlp', source: 'app', version: '2025.06.30' },
    { name: 'deno', path: null, source: 'missing', version: null },
  ],
  update_status: null,
  mobile_data_used: 740 * MB,
  read_clipboard: 'Look at this: https://example.org/files/lecture-notes.pdf',
  take_shared: [],
};

async function answerCommands(page) {
  await page.route('**/api/cmd/*', async (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    if (!(name in ANSWERS)) return route.fallback();
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: ANSWERS[name] }) });
  });
}

const SETTINGS = {
  multi_network: true,
  networks: ['Wi-Fi', 'Gone'],
  data_caps: { 'Wi-Fi': 20000, 'Mobile data': 2048 },
  schedule: { enabled: true, start: '01:30', stop: '07:00', days: [0, 5, 6] },
  subtitle_langs: 'bn,en',
};

const browser = await launchBrowser();
try {
  for (const language of ['en', 'bn']) {
    for (const theme of ['light', 'dark']) {
      const server = await startStandin({ settings: { language, theme, ...SETTINGS } });
      try {
        const desk = await browser.newPage({ viewport: { width: 1120, height: 900 } });
        await answerCommands(desk);
        await desk.goto(server.base);
        await desk.locator('.toolbar').waitFor();
        await desk.locator('.toolbar .tool').last().click();
        await desk.locator('.tool-row').first().waitFor();
        await desk.waitForTimeout(300);
        const modal = desk.locator('.modal');
        // The whole dialog in one picture: let it grow to its content.
        await modal.evaluate((m) => {
          m.style.maxHeight = 'none';
          m.parentElement.style.position = 'absolute';
          m.parentElement.style.alignItems = 'flex-start';
        });
        await modal.screenshot({ path: join(out, `settings-${theme}-${language}.png`) });
        await desk.close();

        const phone = await browser.newPage({ viewport: { width: 400, height: 820 }, userAgent: ANDROID_UA, isMobile: true, hasTouch: true });
        await answerCommands(phone);
        await phone.goto(server.base);
        await phone.locator('.phone').waitFor();
        await phone.locator('.clip-offer').waitFor();
        await phone.waitForTimeout(300);
        await phone.screenshot({ path: join(out, `phone-${theme}-${language}.png`) });
        await phone.locator('.clip-offer .btn.ghost').click();
        await phone.locator('.tab').nth(1).click();
        await phone.waitForTimeout(200);
        await phone.screenshot({ path: join(out, `phone-done-${theme}-${language}.png`) });
        await phone.locator('.m-card').first().click();
        await phone.locator('.sheet').waitFor();
        await phone.waitForTimeout(300);
        await phone.screenshot({ path: join(out, `phone-sheet-${theme}-${language}.png`) });
        await phone.locator('.sheet .btn.ghost').click();
        await phone.locator('.tab').nth(2).click();
        await phone.locator('.modal').waitFor();
        await phone.waitForTimeout(300);
        await phone.screenshot({ path: join(out, `phone-settings-${theme}-${language}.png`) });
        await phone.locator('.modal').evaluate((m) => (m.scrollTop = m.scrollHeight * 0.35));
        await phone.waitForTimeout(200);
        await phone.screenshot({ path: join(out, `phone-settings2-${theme}-${language}.png`) });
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
