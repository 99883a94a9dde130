import { StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from './api';
import { App } from './App';
import type { ExternalRequest } from './types';
import { deferred, fakeTransport, record, settingsOf, type FakeTransport } from './test/fakeTransport';

let fake: FakeTransport;

function mount(handlers: FakeTransport['handlers'] = {}) {
  fake = fakeTransport({
    list_downloads: () => [],
    get_settings: () => settingsOf(),
    app_version: () => '0.3.4',
    take_external_requests: () => [],
    ...handlers,
  });
  setTransport(fake);
  return render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

/** Lets answered promises land and the page render them. */
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

function external(url: string, over: Partial<ExternalRequest> = {}): ExternalRequest {
  return { url, referer: null, cookie: null, user_agent: null, file_name: null, quality: null, source: 'browser', force_site: false, cookies_txt: null, ...over };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.setAttribute('lang', 'bn');
});

describe('start-up', () => {
  it('shows the loading screen until the settings arrive', async () => {
    let answer: (v: unknown) => void = () => undefined;
    mount({ get_settings: () => new Promise((r) => (answer = r)) });
    await settle();
    expect(screen.getByText('ORVA Download Manager…')).toBeTruthy();
    answer(settingsOf());
    await settle();
    expect(screen.queryByText('ORVA Download Manager…')).toBeNull();
    expect(screen.getByText('Add URL')).toBeTruthy();
    expect(screen.getByText(/v0\.3\.4 · Orva Labs/)).toBeTruthy();
  });

  it('stays on the loading screen when the settings cannot be read', async () => {
    mount({
      get_settings: () => {
        throw new Error('no settings');
      },
    });
    await settle();
    expect(screen.getByText('ORVA Download Manager…')).toBeTruthy();
    expect(document.querySelector('.toast')).toBeNull();
  });

  it('replaces the whole list with every "downloads" event and lets go of its events at the end', async () => {
    const view = mount({ list_downloads: () => [record(1)] });
    await settle();
    expect(screen.getByText('file1.bin')).toBeTruthy();
    act(() => fake.emit('downloads', [record(2), record(3)]));
    expect(screen.queryByText('file1.bin')).toBeNull();
    expect(screen.getByText('file3.bin')).toBeTruthy();
    view.unmount();
    for (const e of ['downloads', 'notice', 'external-add']) expect(fake.listenerCount(e), e).toBe(0);
  });

  it.each([
    [{ theme: 'system', language: 'en' }, null, 'en', 'Pause'],
    [{ theme: 'dark', language: 'en' }, 'dark', 'en', 'Pause'],
    [{ theme: 'light', language: 'bn' }, 'light', 'bn', 'থামান'],
    [{ theme: undefined, language: undefined }, null, 'bn', 'থামান'],
    [{ theme: 'dark', language: 'fr' }, 'dark', 'fr', 'Pause'],
  ])('applies %o to the root element', async (over, theme, lang, pauseText) => {
    document.documentElement.setAttribute('data-theme', 'stale');
    mount({ get_settings: () => settingsOf(over) });
    await settle();
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme);
    expect(document.documentElement.getAttribute('lang')).toBe(lang);
    expect(screen.getByText(pauseText)).toBeTruthy();
  });
});

describe('toasts', () => {
  it('shows notices for 4 s each, on their own timers, and clears on a click', async () => {
    mount();
    await settle();
    act(() => fake.emit('notice', 'data_limit:Wi-Fi, Ethernet'));
    expect(screen.getByRole('status').textContent).toBe('Monthly data limit reached: Wi-Fi, Ethernet');
    await advance(3000);
    act(() => fake.emit('notice', 'schedule_start'));
    expect(screen.getByRole('status').textContent).toBe('Scheduler: downloads started');
    // The first toast's timer still runs out 4 s after it was shown, taking the newer text with it.
    await advance(999);
    expect(screen.queryByRole('status')).not.toBeNull();
    await advance(1);
    expect(screen.queryByRole('status')).toBeNull();

    act(() => fake.emit('notice', 'abc'));
    fireEvent.click(screen.getByRole('status'));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('reads the settings again after a when-done notice, so a later save cannot re-arm the action', async () => {
    let stored = settingsOf({ when_done: 'shutdown' });
    mount({ get_settings: () => stored, save_settings: (a) => (a as { settings: typeof stored }).settings });
    await settle();
    const select = screen.getByRole('combobox') as HTMLSelectElement;
    expect(select.value).toBe('shutdown');
    stored = settingsOf({ when_done: 'none' });
    act(() => fake.emit('notice', 'when_done:shutdown'));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('All downloads finished');
    expect(select.value).toBe('none');
  });

  it('saves the when-done choice at once and falls back to the stored value on failure', async () => {
    let fail = false;
    mount({
      save_settings: (a) => {
        if (fail) throw new Error('could not write settings');
        return (a as { settings: unknown }).settings;
      },
    });
    await settle();
    const select = screen.getByRole('combobox') as HTMLSelectElement;
    fireEvent.change(select, { target: { value: 'sleep' } });
    await settle();
    expect(calls('save_settings')[0].args).toEqual({ settings: settingsOf({ when_done: 'sleep' }) });
    expect(select.value).toBe('sleep');
    fail = true;
    fireEvent.change(select, { target: { value: 'exit' } });
    await settle();
    expect(select.value).toBe('sleep');
    expect(screen.getByRole('status').textContent).toBe('could not write settings');
  });
});

describe('the add queue', () => {
  it('opens handed-over requests one by one with fresh fields, never dropping an answer', async () => {
    const waiting = [[external('http://127.0.0.1/a.zip'), external('http://127.0.0.1/b.zip')], [], [external('http://127.0.0.1/c.zip', { source: 'share' })]];
    mount({ take_external_requests: () => waiting.shift() ?? [] });
    await settle();
    // Strict mode runs the start-up effect twice; the first answer still counts.
    expect(calls('take_external_requests').length).toBeGreaterThanOrEqual(1);
    const dialog = () => screen.getByRole('dialog');
    const address = () => within(dialog()).getByLabelText('Address (URL)') as HTMLInputElement;
    expect(within(dialog()).getByRole('heading').textContent).toBe('Download from browser');
    expect(address().value).toBe('http://127.0.0.1/a.zip');
    fireEvent.change(address(), { target: { value: 'http://127.0.0.1/edited.zip' } });

    act(() => fake.emit('external-add', null));
    act(() => fake.emit('external-add', null));
    await settle();
    expect(screen.getAllByRole('dialog')).toHaveLength(1);

    fireEvent.click(within(dialog()).getByText('Cancel'));
    expect(address().value).toBe('http://127.0.0.1/b.zip');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(within(dialog()).getByRole('heading').textContent).toBe('Shared link');
    expect(address().value).toBe('http://127.0.0.1/c.zip');
    fireEvent.mouseDown(document.querySelector('.overlay')!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('adds through the dialog and shows every download again', async () => {
    mount({ list_downloads: () => [record(1, { status: 'Completed', category: 'video' })], add_download: () => 7 });
    await settle();
    fireEvent.click(screen.getByText('Unfinished'));
    expect(screen.queryByText('file1.bin')).toBeNull();
    fireEvent.click(screen.getByText('Add URL'));
    const dialog = screen.getByRole('dialog');
    fireEvent.change(within(dialog).getByLabelText('Address (URL)'), { target: { value: '  http://127.0.0.1/x.iso ' } });
    fireEvent.click(within(dialog).getByText('Start download'));
    await settle();
    expect(calls('add_download')[0].args).toMatchObject({ url: 'http://127.0.0.1/x.iso', dir: null, fileName: null, start: true, cookies: null });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('file1.bin')).toBeTruthy();
  });

  const selectedIds = () => [...document.querySelectorAll('tr.selected')].map((r) => Number(r.getAttribute('data-id')));
  const toolbarButton = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
  const submitLink = (url: string, fileName = '') => {
    fireEvent.click(screen.getByText('Add URL'));
    const dialog = screen.getByRole('dialog');
    fireEvent.change(within(dialog).getByLabelText('Address (URL)'), { target: { value: url } });
    if (fileName) fireEvent.change(within(dialog).getByLabelText('File name (optional)'), { target: { value: fileName } });
    fireEvent.click(within(dialog).getByText('Start download'));
  };

  it('selects the new download, so the toolbar acts on the row the details show', async () => {
    const answer = deferred<number>();
    mount({ list_downloads: () => [record(1, { status: 'Completed' })], add_download: () => answer.promise });
    await settle();
    submitLink('http://127.0.0.1/new.iso');
    // The program's list may show the new row before the answer comes: it is still a new one.
    act(() => fake.emit('downloads', [record(1, { status: 'Completed' }), record(7, { status: 'Downloading', file_name: 'new.iso' })]));
    await act(async () => answer.resolve(7));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
    expect(selectedIds()).toEqual([7]);
    expect(document.querySelector('.details-name')?.textContent).toBe('new.iso');
    expect([toolbarButton('Pause').disabled, toolbarButton('Delete').disabled]).toEqual([false, false]);
  });

  it('selects a new download whose row comes after the answer', async () => {
    mount({ list_downloads: () => [], add_download: () => 4 });
    await settle();
    submitLink('http://127.0.0.1/first.iso');
    await settle();
    act(() => fake.emit('downloads', [record(4, { status: 'Downloading', file_name: 'first.iso' })]));
    expect(selectedIds()).toEqual([4]);
    expect([toolbarButton('Pause').disabled, toolbarButton('Delete').disabled]).toEqual([false, false]);
  });

  it('says so when the link is already listed, and selects that download instead of pretending to add one', async () => {
    const listed = [record(1, { status: 'Completed' }), record(2, { url: 'http://127.0.0.1/x.iso', file_name: 'x.iso', status: 'Paused' })];
    mount({ list_downloads: () => listed, add_download: () => 2 });
    await settle();
    fireEvent.click(screen.getByText('Finished'));
    expect(screen.queryByText('x.iso')).toBeNull();
    submitLink('http://127.0.0.1/x.iso', 'mine.iso');
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('This link is already in the list - that download is selected; the name given here was not used.');
    expect(screen.getByText('All downloads').closest('button')!.className).toContain('active');
    expect(selectedIds()).toEqual([2]);
    expect(document.querySelector('.details-name')?.textContent).toBe('x.iso');
  });

  it.each([
    ['http://127.0.0.1/my file.bin', 'http://127.0.0.1/my%20file.bin'],
    ['http://127.0.0.1/আমার গান.mp3', 'http://127.0.0.1/আমার%20গান.mp3'],
  ])('takes %j, its blanks encoded as a browser sends them', async (typed, sent) => {
    mount({ add_download: () => 3 });
    await settle();
    submitLink(typed);
    await settle();
    expect(calls('add_download')[0].args).toMatchObject({ url: sent });
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('refuses an address with a blank in its host', async () => {
    mount();
    await settle();
    fireEvent.click(screen.getByText('Add URL'));
    const dialog = screen.getByRole('dialog');
    fireEvent.change(within(dialog).getByLabelText('Address (URL)'), { target: { value: 'http://my host/a.bin' } });
    expect((within(dialog).getByText('Start download') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(dialog).getByText('Add paused'));
    expect(screen.getByRole('status').textContent).toBe('Please enter a valid http/https link');
    expect(calls('add_download')).toHaveLength(0);
  });
});

describe('keyboard', () => {
  const list = [
    record(1, { status: 'Completed' }),
    record(2, { status: 'Downloading' }),
    record(3, { status: 'Completed' }),
    record(4, { status: 'Paused' }),
  ];
  const selectedIds = () => [...document.querySelectorAll('tr.selected')].map((r) => Number(r.getAttribute('data-id')));

  it('Ctrl+A selects the shown rows, Delete asks and then removes them', async () => {
    mount({ list_downloads: () => list });
    await settle();
    fireEvent.keyDown(window, { key: 'Delete' });
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(screen.getByText('Finished'));
    fireEvent.keyDown(window, { key: 'a', ctrlKey: true });
    expect(selectedIds()).toEqual([1, 3]);
    fireEvent.keyDown(window, { key: 'Delete' });
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('heading').textContent).toBe('Delete (2)');
    fireEvent.click(within(dialog).getByLabelText('Also delete the files from disk'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    expect(calls('remove_downloads')[0].args).toEqual({ ids: [1, 3], deleteFile: true });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(selectedIds()).toEqual([]);
  });

  it('Ctrl+V opens the Add dialog, but not from a field or over a dialog', async () => {
    mount({ list_downloads: () => list });
    await settle();
    // The key's own paste must not run: it would land in the freshly focused address field.
    expect(fireEvent.keyDown(window, { key: 'V', ctrlKey: true })).toBe(false);
    const field = screen.getByLabelText('Address (URL)') as HTMLInputElement;
    expect(field.value).toBe('');
    // Inside a field the key keeps its ordinary paste.
    expect(fireEvent.keyDown(field, { key: 'v', ctrlKey: true })).toBe(true);
    fireEvent.keyDown(window, { key: 'v', ctrlKey: true });
    fireEvent.keyDown(window, { key: 'a', ctrlKey: true });
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(selectedIds()).toEqual([]);
  });
});

describe('table, toolbar and details', () => {
  const list = Array.from({ length: 8 }, (_, i) => record(i + 1, { status: i === 0 ? 'Downloading' : 'Paused', speed: i === 0 ? 2048 : 0 }));
  const row = (id: number) => document.querySelector(`tr[data-id="${id}"]`)!;
  const selectedIds = () => [...document.querySelectorAll('tr.selected')].map((r) => Number(r.getAttribute('data-id')));

  it('selects with Ctrl and Shift from the last id picked', async () => {
    mount({ list_downloads: () => list });
    await settle();
    fireEvent.click(row(5), { ctrlKey: true });
    fireEvent.click(row(2), { ctrlKey: true });
    fireEvent.click(row(7), { shiftKey: true });
    expect(selectedIds()).toEqual([2, 3, 4, 5, 6, 7]);
    fireEvent.click(row(4), { ctrlKey: true });
    expect(selectedIds()).toEqual([2, 3, 5, 6, 7]);
    fireEvent.click(row(1));
    expect(selectedIds()).toEqual([1]);
  });

  it('enables Resume and Pause by the selection and sends all of it', async () => {
    mount({ list_downloads: () => list });
    await settle();
    const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
    expect([button('Resume').disabled, button('Pause').disabled, button('Delete').disabled]).toEqual([true, true, true]);
    fireEvent.click(row(1));
    fireEvent.click(row(2), { ctrlKey: true });
    expect([button('Resume').disabled, button('Pause').disabled, button('Delete').disabled]).toEqual([false, false, false]);
    fireEvent.click(button('Resume'));
    fireEvent.click(button('Pause'));
    expect(calls('resume_downloads')[0].args).toEqual({ ids: [1, 2] });
    expect(calls('pause_downloads')[0].args).toEqual({ ids: [1, 2] });
  });

  it.each([
    ['Completed', 'open_file', { id: 9 }],
    ['Downloading', 'pause_downloads', { ids: [9] }],
    ['Queued', 'pause_downloads', { ids: [9] }],
    ['Paused', 'resume_downloads', { ids: [9] }],
    ['Failed', 'resume_downloads', { ids: [9] }],
  ])('a double-click on a %s row calls %s', async (status, cmd, args) => {
    mount({ list_downloads: () => [record(9, { status })] });
    await settle();
    fireEvent.doubleClick(row(9));
    expect(calls(cmd)[0]?.args).toEqual(args);
  });

  it('reports a failed open in the toast', async () => {
    mount({
      list_downloads: () => [record(9, { status: 'Completed' })],
      open_file: () => {
        throw new Error('file not found');
      },
    });
    await settle();
    fireEvent.doubleClick(row(9));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('file not found');
  });

  it('counts every filter over the whole list and shows the empty text', async () => {
    mount({ list_downloads: () => [record(1, { category: 'video', status: 'Completed' }), record(2, { category: 'video' }), record(3, { category: 'music' })] });
    await settle();
    const count = (label: string) => screen.getByText(label).closest('button')!.querySelector('.side-count')?.textContent ?? '';
    expect(['All downloads', 'Unfinished', 'Finished', 'Video', 'Music', 'Images'].map(count)).toEqual(['3', '2', '1', '2', '1', '']);
    fireEvent.click(screen.getByText('Images'));
    expect(screen.getByText('No downloads yet. Click “Add URL” or paste a link (Ctrl+V).')).toBeTruthy();
    expect(screen.getByText('Images').closest('button')!.className).toContain('active');
  });

  it('writes the counts of a Bengali window in Bengali digits', async () => {
    const running = Array.from({ length: 12 }, (_, i) => record(i + 1, { status: i < 9 ? 'Downloading' : 'Paused', category: 'video' }));
    mount({ list_downloads: () => running, get_settings: () => settingsOf({ language: 'bn' }) });
    await settle();
    expect(document.querySelector('.statusbar')!.textContent).toContain('৯ চলছে');
    expect([...document.querySelectorAll('.side-count')].map((c) => c.textContent)).toEqual(['১২', '১২', '১২']);
    // The figures too: the total speed, and each row's size, progress, speed and time left.
    const figures = [document.querySelector('.statusbar b')!, ...document.querySelectorAll('tbody tr[data-id] td:not(:first-child)')];
    expect(figures.map((el) => el.textContent).filter((text) => /[0-9]/.test(text ?? ''))).toEqual([]);
    expect(document.querySelector('.statusbar b')!.textContent).toMatch(/^[০-৯]/);
  });

  // A filter shows another list: where the previous one was scrolled to means nothing in it.
  it.each([
    ['All downloads', 'Unfinished'],
    ['Unfinished', 'Finished'],
    ['Finished', 'All downloads'],
  ])('the list scrolled down under %s opens %s at its top', async (from, to) => {
    const many = Array.from({ length: 80 }, (_, i) => record(i + 1, { status: i % 2 === 0 ? 'Completed' : 'Paused' }));
    mount({ list_downloads: () => many });
    await settle();
    fireEvent.click(screen.getByText(from));
    const area = () => document.querySelector('.table-area') as HTMLElement;
    area().scrollTop = 900;
    fireEvent.scroll(area());
    fireEvent.click(screen.getByText(to));
    expect(screen.getByText(to).closest('button')!.className).toContain('active');
    expect(area().scrollTop).toBe(0);
  });

  it('shows the details of the one selected download, else the first running one', async () => {
    mount({ list_downloads: () => list });
    await settle();
    const detailsName = () => document.querySelector('.details-name')?.textContent ?? null;
    expect(detailsName()).toBe('file1.bin');
    fireEvent.click(row(3));
    expect(detailsName()).toBe('file3.bin');
    fireEvent.click(row(4), { ctrlKey: true });
    expect(detailsName()).toBeNull();
    expect(screen.getByText('2.00 KB/s', { selector: 'b' })).toBeTruthy();
    expect(screen.getByText(/^1 active$/)).toBeTruthy();
  });
});

describe('the selection is what the window shows', () => {
  const list = [
    record(1, { status: 'Failed', file_name: 'broken.iso' }),
    record(2, { status: 'Downloading', file_name: 'running.iso' }),
    record(3, { status: 'Completed', file_name: 'done.iso' }),
  ];
  const row = (id: number) => document.querySelector(`tr[data-id="${id}"]`)!;
  const selectedIds = () => [...document.querySelectorAll('tr.selected')].map((r) => Number(r.getAttribute('data-id')));
  const disabled = () => ['Resume', 'Pause', 'Delete'].map((name) => (screen.getByRole('button', { name }) as HTMLButtonElement).disabled);

  it('a filter drops the rows it hides: Delete, Pause and Resume then act on nothing unseen', async () => {
    mount({ list_downloads: () => list });
    await settle();
    fireEvent.click(row(1));
    fireEvent.click(row(2), { ctrlKey: true });
    fireEvent.click(screen.getByText('Finished'));
    expect(disabled()).toEqual([true, true, true]);
    fireEvent.keyDown(window, { key: 'Delete' });
    expect(screen.queryByRole('dialog')).toBeNull();
    // Dropped, not merely hidden: they do not come back with the rows.
    fireEvent.click(screen.getByText('All downloads'));
    expect(selectedIds()).toEqual([]);
    expect(calls('remove_downloads')).toHaveLength(0);
  });

  it('keeps the shown rows of the selection and acts on those alone', async () => {
    mount({ list_downloads: () => list });
    await settle();
    fireEvent.click(row(2));
    fireEvent.click(row(3), { ctrlKey: true });
    fireEvent.click(screen.getByText('Unfinished'));
    expect(selectedIds()).toEqual([2]);
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    expect(calls('pause_downloads')[0].args).toEqual({ ids: [2] });
    fireEvent.keyDown(window, { key: 'Delete' });
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('heading').textContent).toBe('Delete (1)');
    expect(within(dialog).getByText('running.iso')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    expect(calls('remove_downloads')[0].args).toEqual({ ids: [2], deleteFile: false });
  });

  it('drops a selected row that an update moves out of the filter', async () => {
    mount({ list_downloads: () => list });
    await settle();
    fireEvent.click(screen.getByText('Unfinished'));
    fireEvent.click(row(2));
    act(() => fake.emit('downloads', [list[0], { ...list[1], status: 'Completed' }, list[2]]));
    expect(disabled()).toEqual([true, true, true]);
    fireEvent.click(screen.getByText('All downloads'));
    expect(selectedIds()).toEqual([]);
  });
});

describe('a link with a password', () => {
  it('is shown without the password in the row, its tooltip and the details, and kept whole for copying', async () => {
    const url = 'http://user:s3cret@127.0.0.1/private.bin';
    mount({ list_downloads: () => [record(1, { url, file_name: null, status: 'Paused' })] });
    await settle();
    const row = document.querySelector('tr[data-id="1"]')!;
    fireEvent.click(row);
    const shown = 'http://127.0.0.1/private.bin';
    expect(row.querySelector('.name-cell')!.textContent).toBe(shown);
    expect(row.getAttribute('title')).toBe(shown);
    expect(document.querySelector('.details-name')!.textContent).toBe(shown);
    expect(screen.getByText('URL').nextElementSibling!.textContent).toBe(shown);
    expect(document.body.innerHTML).not.toContain('s3cret');
  });
});

describe('a long list', () => {
  it('draws only the rows near the view, yet selects, counts and updates across the whole list', async () => {
    const many = Array.from({ length: 5000 }, (_, i) => record(i + 1, { status: i === 0 ? 'Downloading' : 'Paused', speed: i === 0 ? 100 : 0 }));
    mount({ list_downloads: () => many });
    await settle();
    const drawn = document.querySelectorAll('tbody tr[data-id]');
    expect(drawn.length).toBeLessThan(100);
    expect(drawn[0].getAttribute('data-id')).toBe('1');
    expect(screen.getByText('All downloads').parentElement?.querySelector('.side-count')?.textContent).toBe('5000');

    fireEvent.keyDown(window, { key: 'a', ctrlKey: true });
    expect(document.querySelectorAll('tr.selected').length).toBe(drawn.length);
    fireEvent.keyDown(window, { key: 'Delete' });
    expect(within(screen.getByRole('dialog')).getByRole('heading').textContent).toBe('Delete (5000)');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));

    // A new event changes the one running row in place.
    const next = many.map((d) => (d.id === 1 ? { ...d, downloaded: 500 } : { ...d }));
    act(() => fake.emit('downloads', next));
    expect(document.querySelector('tr[data-id="1"] .bar-text')?.textContent).toBe('50.0%');
  });
});
