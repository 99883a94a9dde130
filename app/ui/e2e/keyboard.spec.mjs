// The desktop page by keyboard against the harness: each dialog holds the focus while open and
// gives it back.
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
}
