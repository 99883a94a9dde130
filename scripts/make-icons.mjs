// Draws the program's "KV" logo (the page's logo square: a 135° blue gradient, white bold letters)
// as PNG files of the sizes window managers and trays ask for, into app/shell/icons/. Run from the
// repository with the page's packages installed:  node scripts/make-icons.mjs
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../app/ui/e2e/lib.mjs';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'app', 'shell', 'icons');
const SIZES = [16, 24, 32, 48, 64, 128, 256];

const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 256, height: 256 } });
  for (const size of SIZES) {
    // The page's logo is 30 px with a radius of 8 and letters of 12; every size keeps those shares.
    await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">
      <div id="logo" style="width:${size}px;height:${size}px;border-radius:${(size * 8) / 30}px;
        background:linear-gradient(135deg,#1f6feb,#0b3a8c);color:#fff;font:700 ${(size * 12) / 30}px 'Noto Sans',sans-serif;
        display:flex;align-items:center;justify-content:center;letter-spacing:${size < 32 ? 0 : -0.02}em">KV</div></body></html>`);
    await page.locator('#logo').screenshot({ path: join(out, `kolv-${size}.png`), omitBackground: true });
  }
} finally {
  await browser.close();
}
console.log(`icons in ${out}`);
