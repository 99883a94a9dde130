// The Add and Delete dialogs against the harness: a loopback link added with its own name and a
// picked folder, run to the end and deleted with its file; a file chosen as the folder refused
// inside the dialog; and the failures of the torrent and site commands shown inside the dialog.
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { command, post, until } from './lib.mjs';

/** Registers the tests with the suite's runner. */
export function addDialogTests({ test, withPage, Skip }) {
  test('a link added with a custom name and a picked folder completes, then goes with its file', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'kolv-e2e-picked-'));
    try {
      await withPage(async ({ page, base, files }) => {
        files.state.fast = true;
        await post(base, 'api/test/pick-next', { path: folder });
        await page.getByRole('button', { name: 'Add URL', exact: true }).click();
        const dialog = page.getByRole('dialog', { name: 'Add URL' });
        await dialog.getByLabel('Address (URL)').fill(files.url('loop.bin'));
        await dialog.getByLabel('File name (optional)').fill('my copy.bin');
        await dialog.getByRole('button', { name: 'Browse…' }).click();
        await until('the picked folder', async () => (await dialog.getByLabel('Save to').inputValue()) === folder);
        await dialog.getByRole('button', { name: 'Start download' }).click();
        await dialog.waitFor({ state: 'detached' });

        const [record] = await command(base, 'list_downloads');
        if (record.dir !== folder || record.url !== files.url('loop.bin')) {
          throw new Error(`added ${JSON.stringify({ url: record.url, dir: record.dir })}`);
        }
        const row = page.locator('tbody tr', { hasText: 'my copy.bin' });
        await row.waitFor();
        const status = () => row.locator('td.status-text').textContent();
        await until('the end of the download', async () => {
          const s = await status();
          if (s === 'Failed') throw new Error(await row.getAttribute('title'));
          return s === 'Completed';
        }, 60000);
        const target = join(folder, 'my copy.bin');
        if (statSync(target).size !== files.size) throw new Error(`${target} has ${statSync(target).size} bytes`);

        await row.click();
        await page.keyboard.press('Delete');
        const confirm = page.getByRole('dialog', { name: 'Delete (1)' });
        await confirm.getByLabel('Also delete the files from disk').check();
        await confirm.getByRole('button', { name: 'Delete' }).click();
        await row.waitFor({ state: 'detached' });
        await until('the file to go', async () => !existsSync(target));
        if ((await command(base, 'list_downloads')).length !== 0) throw new Error('the download is still listed');
      });
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  // Only loopback addresses: a missing .torrent on the test server, and a handed-over link marked as
  // a video page, so nothing here reaches out even once the torrent and site engines are built.
  test('a file chosen as the folder keeps the dialog open with the reason, and nothing is added', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'kolv-e2e-notes-'));
    const notes = join(folder, 'notes.txt');
    writeFileSync(notes, 'notes');
    try {
      await withPage(async ({ page, base }) => {
        await page.getByRole('button', { name: 'Add URL', exact: true }).click();
        const dialog = page.getByRole('dialog', { name: 'Add URL' });
        await dialog.getByLabel('Address (URL)').fill('http://127.0.0.1:9/kept-out.bin');
        await dialog.getByLabel('Save to').fill(notes);
        await dialog.getByRole('button', { name: 'Start download' }).click();
        const said = `This is a file, not a folder - choose a folder to save in: ${notes}`;
        await until('the reason under the folder', async () => (await dialog.getByRole('alert').textContent().catch(() => null)) === said, 10000);
        if (!(await dialog.isVisible())) throw new Error('the dialog closed');
        const listed = await command(base, 'list_downloads');
        if (listed.length !== 0) throw new Error(`added ${JSON.stringify(listed.map((d) => d.url))}`);
      });
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test('torrent and site failures show inside the dialog; the quality goes out as chosen', async () => {
    await withPage(async ({ page, base, files }) => {
      const torrentUrl = files.url('missing/pack.torrent');
      const answer = await post(base, 'api/cmd/torrent_files', { url: torrentUrl });
      if (answer.ok) throw new Error(`a missing .torrent gave a file list: ${JSON.stringify(answer.value)}`);

      await page.getByRole('button', { name: 'Add URL', exact: true }).click();
      let dialog = page.getByRole('dialog', { name: 'Add URL' });
      await dialog.getByLabel('Address (URL)').fill(torrentUrl);
      await dialog.getByRole('button', { name: 'Show files' }).click();
      await dialog.getByText(answer.error, { exact: true }).waitFor();
      await dialog.getByRole('button', { name: 'Show files' }).waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();

      const clip = files.url('missing/clip');
      const request = { url: clip, referer: null, cookie: null, user_agent: null, file_name: null, quality: '720', source: 'browser', force_site: true, cookies_txt: null };
      await post(base, 'api/test/external', [request]);
      dialog = page.getByRole('dialog', { name: 'Download from browser' });
      await dialog.getByText("Could not read this video's qualities - the best available will be taken.").waitFor({ timeout: 60000 });
      await dialog.getByRole('button', { name: 'Add paused' }).click();
      await dialog.waitFor({ state: 'detached' });
      const [record] = await command(base, 'list_downloads');
      if (record?.options?.quality !== '720' || record?.options?.force_site !== true) throw new Error(`sent ${JSON.stringify(record?.options)}`);
    });
  });
  test('a link already in the list is told and selected, and no second download is made', async () => {
    await withPage(async ({ page, base, files }) => {
      const addPaused = async (name) => {
        await page.getByRole('button', { name: 'Add URL', exact: true }).click();
        const dialog = page.getByRole('dialog', { name: 'Add URL' });
        await dialog.getByLabel('Address (URL)').fill(files.url('loop.bin'));
        if (name) await dialog.getByLabel('File name (optional)').fill(name);
        await dialog.getByRole('button', { name: 'Add paused' }).click();
        await dialog.waitFor({ state: 'detached' });
      };
      await addPaused(null);
      const [first] = await command(base, 'list_downloads');
      const row = page.locator(`tbody tr[data-id="${first.id}"]`);
      await row.waitFor();
      // With the row filtered away, the same link is added again under another name.
      await page.getByRole('button', { name: /^Finished/ }).click();
      await row.waitFor({ state: 'detached' });
      await addPaused('other name.bin');
      const toast = page.getByRole('status');
      await until('the toast', async () => (await toast.textContent()) === 'This link is already in the list - that download is selected; the name given here was not used.');
      await until('the row selected', async () => (await row.getAttribute('class'))?.includes('selected') === true);
      const listed = await command(base, 'list_downloads');
      if (listed.length !== 1 || listed[0].file_name === 'other name.bin') throw new Error(`listed ${JSON.stringify(listed.map((r) => [r.id, r.file_name]))}`);
    });
  });
}
