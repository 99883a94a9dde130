// The desktop layout against the harness: the list's height does not follow the selection, and in
// a narrow window the file names keep their room before the other columns do.
import { command, post, until } from './lib.mjs';

const NOW = 1765900000;

/** One synthetic download as the program lists it. */
function download(id, over = {}) {
  return {
    id, url: `http://127.0.0.1:9/lecture-notes-${id}.pdf`, dir: '/tmp', file_name: `lecture-notes-week-${id}-final.pdf`, final_path: null, size: 100000, downloaded: 5000,
    status: 'Paused', error: null, category: 'documents', added_at: NOW + id, finished_at: null, options: {}, speed: 0, connections: 0,
    stage: 'Downloading', parts_done: 0, parts_total: 0, segments: [], networks: [], note: null, ...over,
  };
}

const LIST = [
  download(1, { status: 'Downloading', speed: 1000, connections: 4, segments: [[0, 50000, 2500], [50000, 100000, 2500]] }),
  download(2, { status: 'Completed', downloaded: 100000, final_path: '/tmp/lecture-notes-week-2-final.pdf', finished_at: NOW + 60 }),
  download(3, { status: 'Failed', error: 'connection refused' }),
  ...Array.from({ length: 20 }, (_, k) => download(k + 4)),
];

const areaHeight = (page) => page.evaluate(() => Math.round(document.querySelector('.table-area').getBoundingClientRect().height));

export function layoutTests({ test, withPage }) {
  test('the list keeps its height whatever is selected', async () => {
    await withPage(async ({ page, base }) => {
      await post(base, 'api/test/emit', { event: 'downloads', payload: LIST });
      await page.locator('tbody tr[data-id="3"]').waitFor();
      // Nothing selected shows the running download's live panel; then one row of each kind, then two.
      await page.locator('.details .live').waitFor();
      const heights = { running: await areaHeight(page) };
      for (const [name, id, ctrl] of [['completed', 2, false], ['failed', 3, false], ['paused', 4, false], ['running', 1, false], ['two rows', 2, true]]) {
        await page.locator(`tbody tr[data-id="${id}"]`).click({ modifiers: ctrl ? ['Control'] : [] });
        await until(`row ${id} selected`, () => page.locator(`tbody tr[data-id="${id}"].selected`).count());
        heights[name] = await areaHeight(page);
      }
      if (new Set(Object.values(heights)).size !== 1) throw new Error(`the list's height changed with the selection: ${JSON.stringify(heights)}`);
    });
  });

  test('at 820 px the file names keep their room before the other columns', async () => {
    await withPage(async ({ page, base }) => {
      const settings = await command(base, 'get_settings');
      for (const language of ['en', 'bn']) {
        await command(base, 'save_settings', { settings: { ...settings, language } });
        await page.reload();
        await page.locator('.toolbar').waitFor();
        await post(base, 'api/test/emit', { event: 'downloads', payload: LIST });
        await page.locator('tbody tr[data-id="1"]').waitFor();
        for (const width of [820, 1280]) {
          await page.setViewportSize({ width, height: 700 });
          const cols = await page.evaluate(() => [...document.querySelectorAll('.downloads thead th')].map((th) => Math.round(th.getBoundingClientRect().width)));
          const [name, ...others] = cols;
          // "lecture-notes-week-12-final.pdf" with its badge needs about 240 px.
          if (name < 240 || others.some((w) => w >= name)) throw new Error(`${language} at ${width} px: the columns are ${JSON.stringify(cols)} px wide`);
        }
      }
    });
  });
}
