// The desktop page by keyboard against the harness: each dialog holds the focus while open and
// gives it back, whatever holds the focus shows it in both themes, the download list is one tab
// stop whose rows the arrow keys walk, a toolbar tooltip is never drawn over a dialog, and the
// Settings number fields send only what the program can take.
import { command, post, until } from './lib.mjs';

/** Where the focus is: inside which dialog (by its name) or on which element, and whether the page behind is inert. */
function focusState(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const dialog = el?.closest('[role="dialog"]');
    return {
      dialog: dialog ? document.getElementById(dialog.getAttribute('aria-labelledby'))?.textContent : null,
      tag: el?.tagName ?? null,
      text: (el?.getAttribute('aria-label') || el?.textContent || '').trim(),
      dialogs: document.querySelectorAll('[role="dialog"]').length,
      behindInert: !!document.querySelector('.desktop')?.closest('[inert]'),
    };
  });
}

/** A paused download that nothing will fetch: a row to select. */
async function addRow(base, page, name) {
  await command(base, 'add_download', { url: `http://127.0.0.1:9/${name}`, dir: null, fileName: null, options: null, start: false, cookies: null });
  await page.locator('tbody tr', { hasText: name }).waitFor();
}

/** Synthetic rows pushed as a "downloads" event, for lists longer than a test wants to add. */
function rows(n, over = () => ({})) {
  const now = 1765900000;
  return Array.from({ length: n }, (_, k) => {
    const id = k + 1;
    return {
      id, url: `http://127.0.0.1:9/file-${id}.bin`, dir: '/tmp', file_name: `file-${id}.bin`, final_path: null, size: 1000, downloaded: 0,
      status: 'Paused', error: null, category: 'other', added_at: now + id, finished_at: null, options: {}, speed: 0, connections: 0,
      stage: 'Downloading', parts_done: 0, parts_total: 0, segments: [], networks: [], note: null, ...over(id),
    };
  });
}

/**
 * How the focused element draws its focus: the ring's style, width and colour, and the contrast of
 * that colour against the surface it is drawn on (the control's own face for a ring inside it,
 * else the first opaque background behind the control).
 */
function focusRing(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const rgb = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const luminance = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const s = getComputedStyle(el);
    let surface = Number.parseFloat(s.outlineOffset) < 0 ? el : el.parentElement;
    let behind = [255, 255, 255];
    for (; surface; surface = surface.parentElement) {
      const c = rgb(getComputedStyle(surface).backgroundColor);
      if (c.length === 3 || (c.length === 4 && c[3] === 1)) {
        behind = c.slice(0, 3);
        break;
      }
    }
    const ring = rgb(s.outlineColor).slice(0, 3);
    const [hi, lo] = [luminance(ring), luminance(behind)].sort((a, b) => b - a);
    return {
      at: [...document.querySelectorAll('*')].indexOf(el),
      what: `${el.tagName} ${(el.getAttribute('aria-label') || el.textContent || el.className || '').trim().slice(0, 40)}`,
      style: s.outlineStyle,
      width: Number.parseFloat(s.outlineWidth),
      color: s.outlineColor,
      contrast: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100,
    };
  });
}

/** Whether the row of download `id` is drawn wholly between the list's sticky header and its bottom edge. */
function rowInView(page, id) {
  return page.evaluate((rowId) => {
    const row = document.querySelector(`tbody tr[data-id="${rowId}"]`);
    const area = document.querySelector('.table-area').getBoundingClientRect();
    const head = document.querySelector('thead').getBoundingClientRect();
    const r = row?.getBoundingClientRect();
    return !!r && r.top >= head.bottom - 1 && r.bottom <= area.bottom + 1;
  }, id);
}

/** Registers the tests with the suite's runner. */
export function keyboardTests({ test, withPage }) {
  test('every dialog takes the focus to its first field, keeps Tab inside, closes on Escape and gives the focus back', async () => {
    await withPage(async ({ page, base }) => {
      await addRow(base, page, 'kept.bin');
      await page.locator('tbody tr', { hasText: 'kept.bin' }).click();
      const details = page.locator('.details');
      // [what opens it, the dialog, the tag and text the focus starts on, the element it returns to]
      const cases = [
        ['Settings', async () => page.getByRole('button', { name: 'Settings', exact: true }).press('Enter'), 'Settings', 'INPUT', 'Settings'],
        ['Add URL', async () => page.getByRole('button', { name: 'Add URL', exact: true }).press('Enter'), 'Add URL', 'INPUT', 'Add URL'],
        // The Delete key with the focus on a button of the details panel: Enter in the dialog must not press it.
        ['Delete', async () => details.getByRole('button', { name: 'Copy link' }).press('Delete'), 'Delete (1)', 'INPUT', 'Copy link'],
      ];
      for (const [what, open, dialog, tag, back] of cases) {
        await open();
        await page.getByRole('dialog', { name: dialog }).waitFor();
        let seen = await focusState(page);
        if (seen.dialog !== dialog || seen.tag !== tag || !seen.behindInert) throw new Error(`${what}: opened with ${JSON.stringify(seen)}`);
        for (const key of [...Array(25).fill('Shift+Tab'), ...Array(25).fill('Tab')]) {
          await page.keyboard.press(key);
          seen = await focusState(page);
          if (seen.dialog !== dialog) throw new Error(`${what}: ${key} took the focus to ${JSON.stringify(seen)}`);
        }
        await page.keyboard.press('Escape');
        await page.getByRole('dialog').waitFor({ state: 'detached' });
        seen = await focusState(page);
        if (seen.text !== back || seen.behindInert) throw new Error(`${what}: closed with the focus on ${JSON.stringify(seen)}`);
      }

      // A dialog opened from a dialog: the guide takes over, and Escape closes only the one on top.
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      await page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Connect to browser' }).click();
      await page.getByRole('dialog', { name: 'Connect to your browser' }).waitFor();
      if ((await focusState(page)).dialog !== 'Connect to your browser') throw new Error(`the guide opened with ${JSON.stringify(await focusState(page))}`);
      await post(base, 'api/test/external', [{ url: 'http://127.0.0.1:9/handed.zip', referer: null, cookie: null, user_agent: null, file_name: null, quality: null, source: 'browser', force_site: false, cookies_txt: null }]);
      await page.getByRole('dialog', { name: 'Download from browser' }).waitFor();
      await until('the handed-over dialog to take the focus', async () => (await focusState(page)).dialog === 'Download from browser');
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Download from browser' }).waitFor({ state: 'detached' });
      const left = await focusState(page);
      if (left.dialogs !== 1 || left.dialog !== 'Connect to your browser') throw new Error(`Escape on top left ${JSON.stringify(left)}`);
    });
  });

  test('every control reached by Tab shows a focus ring of 2 px or more with a contrast of 3:1 or more, in both themes', async () => {
    await withPage(async ({ page, base }) => {
      await addRow(base, page, 'kept.bin');
      const bad = [];
      /** Presses Tab until the focus comes back to where it started (or `most` times), checking each stop. */
      const walk = async (where, most) => {
        const seen = new Set();
        for (let i = 0; i < most; i += 1) {
          await page.keyboard.press('Tab');
          const ring = await focusRing(page);
          if (!ring) continue;
          if (seen.has(ring.at)) break;
          seen.add(ring.at);
          if (ring.style === 'none' || ring.style === 'auto' || ring.width < 2 || ring.contrast < 3) bad.push(`${where}: ${JSON.stringify(ring)}`);
        }
        if (seen.size < 2) bad.push(`${where}: Tab reached ${seen.size} control(s)`);
      };
      for (const theme of ['light', 'dark']) {
        const settings = await command(base, 'get_settings');
        await command(base, 'save_settings', { settings: { ...settings, theme } });
        await page.reload();
        await page.locator('tbody tr', { hasText: 'kept.bin' }).click();
        await page.locator('.sidebar .side-entry').first().focus();
        await walk(`${theme} window`, 40);
        // [the dialog, how it opens]
        const dialogs = [
          ['Add URL', () => page.getByRole('button', { name: 'Add URL', exact: true }).press('Enter')],
          ['Delete (1)', () => page.getByRole('button', { name: 'Delete', exact: true }).press('Enter')],
          ['Settings', () => page.getByRole('button', { name: 'Settings', exact: true }).press('Enter')],
        ];
        for (const [name, open] of dialogs) {
          await open();
          await page.getByRole('dialog', { name }).waitFor();
          await walk(`${theme} ${name}`, 80);
          await page.keyboard.press('Escape');
          await page.getByRole('dialog').waitFor({ state: 'detached' });
        }
      }
      if (bad.length > 0) throw new Error(`focus not seen:\n${bad.join('\n')}`);
    });
  });

  test('the download list is one tab stop; the arrow keys, Home and End move the selection and keep it in view', async () => {
    await withPage(async ({ page, base }) => {
      await post(base, 'api/test/emit', { event: 'downloads', payload: rows(300) });
      await page.locator('tbody tr[data-id="1"]').waitFor();
      // From the sidebar, past the banner above the table, Tab comes to the list.
      await page.locator('.sidebar .side-entry').last().focus();
      const banner = await page.locator('.main-col .strip button').count();
      for (let i = 0; i <= banner; i += 1) await page.keyboard.press('Tab');
      const onList = await page.evaluate(() => document.activeElement?.classList.contains('table-area'));
      if (!onList) throw new Error(`Tab after the sidebar reached ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
      const selected = () => page.evaluate(() => [...document.querySelectorAll('tbody tr.selected')].map((r) => Number(r.getAttribute('data-id'))));
      const inView = (id) =>
        page.evaluate((rowId) => {
          const row = document.querySelector(`tbody tr[data-id="${rowId}"]`);
          const area = document.querySelector('.table-area').getBoundingClientRect();
          const head = document.querySelector('thead').getBoundingClientRect();
          const r = row?.getBoundingClientRect();
          return !!r && r.top >= head.bottom - 1 && r.bottom <= area.bottom + 1;
        }, id);
      // [key, the one row then selected]
      const steps = [['ArrowDown', 1], ['ArrowDown', 2], ['ArrowUp', 1], ['End', 300], ['ArrowUp', 299], ['Home', 1], ['PageDown', null]];
      for (const [key, id] of steps) {
        await page.keyboard.press(key);
        // A far jump scrolls first: the list draws the newly selected row at the next frame.
        await until(`${key} selects ${id ?? 'a row past the second'} and shows it`, async () => {
          const now = await selected();
          const right = now.length === 1 && (id === null ? now[0] > 2 : now[0] === id);
          return right && (await inView(now[0]));
        }, 5000);
      }
      // One stop: the next Tab leaves the list (for the details panel under it).
      await page.keyboard.press('Tab');
      const after = await page.evaluate(() => document.activeElement?.closest('.details, .statusbar') !== null);
      if (!after) throw new Error(`Tab from the list reached ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
    });
  });

  test('the selected row stays in view above the details panel, and a download just added comes into view', async () => {
    await withPage(async ({ page, base }) => {
      await post(base, 'api/test/emit', { event: 'downloads', payload: rows(300) });
      await page.locator('tbody tr[data-id="1"]').waitFor();
      // Nothing selected and nothing running: the panel is empty. The lowest row wholly in view is
      // clicked, and the panel that shows it must not cover it.
      const lowest = await page.evaluate(() => {
        const area = document.querySelector('.table-area').getBoundingClientRect();
        const inside = [...document.querySelectorAll('tbody tr[data-id]')].filter((r) => r.getBoundingClientRect().bottom <= area.bottom);
        return Number(inside[inside.length - 1].getAttribute('data-id'));
      });
      await page.locator(`tbody tr[data-id="${lowest}"]`).click();
      await page.locator('.details').waitFor();
      await until(`row ${lowest} in view above the panel it opened`, () => rowInView(page, lowest), 5000);

      // The last download runs: End moves from a paused row to it, and its taller live panel opens.
      const running = rows(300, (id) => (id === 300 ? { status: 'Downloading', size: 100000, downloaded: 5000, speed: 1000, connections: 4 } : {}));
      await post(base, 'api/test/emit', { event: 'downloads', payload: running });
      await page.locator('.table-area').focus();
      await page.keyboard.press('Home');
      await until('row 1 in view', () => rowInView(page, 1), 5000);
      await page.keyboard.press('End');
      await page.locator('.details .live').waitFor();
      await until('row 300 in view above the live panel', () => rowInView(page, 300), 5000);

      // A real list longer than the area, and one more added through the dialog: its row comes into view.
      await post(base, 'api/test/emit', { event: 'downloads', payload: [] });
      for (let k = 1; k <= 40; k += 1) {
        await command(base, 'add_download', { url: `http://127.0.0.1:9/listed-${k}.bin`, dir: null, fileName: null, options: null, start: false, cookies: null });
      }
      await page.locator('tbody tr', { hasText: 'listed-1.bin' }).waitFor();
      await page.getByRole('button', { name: 'Add URL', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: 'Add URL' });
      await dialog.getByLabel('Address (URL)').fill('http://127.0.0.1:9/just-added.bin');
      await dialog.getByRole('button', { name: 'Add paused' }).click();
      await dialog.waitFor({ state: 'detached' });
      await until('the added row in view', async () => {
        const row = page.locator('tbody tr', { hasText: 'just-added.bin' });
        if ((await row.count()) === 0) return false;
        return rowInView(page, Number(await row.getAttribute('data-id')));
      }, 10000);
    });
  });

  test('a toolbar tooltip is not drawn over the dialog its button opened', async () => {
    await withPage(async ({ page }) => {
      const settings = page.getByRole('button', { name: 'Settings', exact: true });
      const tip = () => settings.evaluate((b) => {
        const s = getComputedStyle(b, '::after');
        return { text: s.content, shown: s.display !== 'none' && s.visibility === 'visible' && Number(s.opacity) > 0 };
      });
      await settings.hover();
      await until('the tooltip', async () => {
        const t = await tip();
        return t.shown && t.text.startsWith('"Settings"') && t;
      });
      await settings.click();
      await page.getByRole('dialog', { name: 'Settings' }).waitFor();
      const after = await tip();
      if (after.shown) throw new Error(`the tooltip is still drawn: ${JSON.stringify(after)}`);
    });
  });

  // Painted in software (under Xvfb, or without GPU acceleration), every frame of an animation that
  // runs without end costs: the running rows' stripes and the live panel's glow and segment blinks
  // took most of a core and delayed the keys typed into a dialog above them. They move with the
  // bytes instead, and stand still while none arrive.
  test('running rows and the live panel run no endless animation, and their stripes move with the bytes', async () => {
    await withPage(async ({ page, base }) => {
      const live = (downloaded) => rows(3, () => ({ status: 'Downloading', size: 100000, downloaded, speed: 1000, connections: 2, segments: [[0, 50000, 20000], [50000, 100000, 70000]] }));
      await post(base, 'api/test/emit', { event: 'downloads', payload: live(40000) });
      await page.locator('.details .live .ring').waitFor();
      const endless = () =>
        page.evaluate(() =>
          document
            .getAnimations()
            .filter((a) => a.playState === 'running' && a.effect?.getTiming().iterations === Infinity)
            .map((a) => `${a.effect.target.className?.baseVal ?? a.effect.target.className}${a.effect.pseudoElement ?? ''}`),
        );
      const stripes = () => page.locator('tbody tr .fill').first().getAttribute('class');
      const still = await stripes();
      await page.waitForTimeout(1000);
      if ((await stripes()) !== still) throw new Error('the stripes moved while no bytes came');
      const running = await endless();
      if (running.length > 0) throw new Error(`endless animations: ${[...new Set(running)].join(', ')}`);
      await page.getByRole('button', { name: 'Add URL', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: 'Add URL' });
      await dialog.getByLabel('Address (URL)').waitFor();
      const behind = await endless();
      if (behind.length > 0) throw new Error(`endless animations with the dialog open: ${[...new Set(behind)].join(', ')}`);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      await post(base, 'api/test/emit', { event: 'downloads', payload: live(41000) });
      await until('the stripes to move with the bytes', async () => (await stripes()) !== still, 5000);
    });
  });

  test('Settings number fields send only what the program can hold, and Save goes through', async () => {
    await withPage(async ({ page, base }) => {
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: 'Settings' });
      // [field, typed, key in the settings, stored value, what the field shows once left]
      const cases = [
        ['Downloads at the same time', '-3', 'max_concurrent', 1, '1'],
        ['Connections per download', '2.5', 'connections', 2, '2'],
        ['Speed limit per download (KB/s, 0 = unlimited)', '-5', 'speed_limit_kbps', 0, '0'],
        ['Upload limit (KB/s, 0 = unlimited)', '1e30', 'torrent_upload_kbps', Number.MAX_SAFE_INTEGER, String(Number.MAX_SAFE_INTEGER)],
        ['Keep seeding until uploaded = × size (0 = stop when done)', '-2', 'torrent_seed_ratio', 0, '0'],
      ];
      for (const [label, typed, , , shown] of cases) {
        const field = dialog.getByLabel(label);
        await field.fill(typed);
        await field.blur();
        if ((await field.inputValue()) !== shown) throw new Error(`${label}: "${typed}" shows as "${await field.inputValue()}"`);
      }
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.waitFor({ state: 'detached', timeout: 5000 }).catch(async () => {
        throw new Error(`Save did not go through: ${await page.locator('.toast').textContent().catch(() => 'no toast')}`);
      });
      const stored = await command(base, 'get_settings');
      for (const [label, typed, key, value] of cases) {
        if (stored[key] !== value) throw new Error(`${label}: "${typed}" was stored as ${stored[key]}`);
      }
    });
  });
}
