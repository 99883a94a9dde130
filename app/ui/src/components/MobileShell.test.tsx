import { StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../api';
import { App, SHARE_POLL_MS } from '../App';
import { handleBack } from '../backStack';
import { makeTranslator } from '../i18n';
import { fakeTransport, record, settingsOf, type FakeTransport } from '../test/fakeTransport';
import type { DownloadRecord } from '../types';
import { cardStatus, cardsOf, chipsOf } from './MobileShell';

const t = makeTranslator('en');
const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36';

let fake: FakeTransport;
let list: DownloadRecord[];

function mount(handlers: FakeTransport['handlers'] = {}) {
  fake = fakeTransport({
    list_downloads: () => list,
    get_settings: () => settingsOf(),
    app_version: () => '0.3.4',
    take_external_requests: () => [],
    update_status: () => null,
    take_shared: () => [],
    read_clipboard: () => '',
    set_system_bars: () => null,
    pause_downloads: () => null,
    resume_downloads: () => null,
    open_file: () => null,
    ...handlers,
  });
  setTransport(fake);
  return render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const cardIds = () => [...document.querySelectorAll('.m-card')].map((c) => Number(c.getAttribute('data-id')));

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ANDROID);
  list = [];
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('phone rules', () => {
  const done = (id: number, category: string, finished_at: number | null) => record(id, { status: 'Completed', category, finished_at });
  it('sorts finished cards by the time they finished, newest first, a missing time as 0', () => {
    const l = [done(1, 'video', 300), done(2, 'music', null), done(3, 'video', 900), record(4, { added_at: 5 })];
    expect(cardsOf(l, 'done', null).map((d) => d.id)).toEqual([3, 1, 2]);
    expect(cardsOf(l, 'done', 'video').map((d) => d.id)).toEqual([3, 1]);
  });
  it('sorts the others by when they were added, newest first', () => {
    const l = [record(1, { added_at: 10 }), record(2, { added_at: 30, status: 'Failed' }), record(3, { added_at: 20, status: 'Paused' })];
    expect(cardsOf(l, 'active', null).map((d) => d.id)).toEqual([2, 3, 1]);
  });
  it('offers chips for the phone categories present in the tab, in the list order, never torrents', () => {
    const l = [done(1, 'images', 1), done(2, 'video', 2), record(3, { category: 'music' }), record(4, { category: 'torrent' })];
    expect(chipsOf(l, 'done')).toEqual(['video', 'images']);
    expect(chipsOf(l, 'active')).toEqual(['music']);
  });
  it.each([
    ['the note first', { note: 'installing_tools', stage: 'Merging' }, 'Getting helper programs (first time only)…'],
    ['then a stage other than Downloading', { stage: 'Probing' }, 'Connecting…'],
    ['then speed and time left', { stage: 'Downloading', speed: 100, size: 1000, downloaded: 500 }, '100 B/s · 0:05'],
    ['speed alone without a size', { stage: 'Downloading', speed: 2048, size: null }, '2.00 KB/s'],
    ['"Downloading" when neither is known', { stage: 'Done', speed: 0 }, 'Downloading'],
  ])('a running card says %s', (_, over, text) => {
    expect(cardStatus(record(1, { status: 'Downloading', ...over }), t)).toBe(text);
  });
  it('other cards say their status', () => {
    expect(cardStatus(record(1, { status: 'Paused', note: 'no_peers' }), t)).toBe('Paused');
  });
});

describe('MobileShell', () => {
  it('a card rounds its percent down as the desktop row and ring do', async () => {
    list = [record(3, { status: 'Downloading', stage: 'Downloading', size: 100000, downloaded: 99960, speed: 0 })];
    mount();
    await settle();
    expect(document.querySelector('.m-card[data-id="3"] .m-status')?.textContent).toBe('99% · Downloading');
  });

  it('shows tabs with counts, chips only for two categories or more, and the quick buttons', async () => {
    list = [
      record(1, { status: 'Completed', category: 'video', finished_at: 100, size: 2048 }),
      record(2, { status: 'Completed', category: 'music', finished_at: 200 }),
      record(3, { status: 'Downloading', stage: 'Downloading', category: 'video', speed: 1024, size: 4096, downloaded: 1024 }),
      record(4, { status: 'Paused', category: 'video' }),
    ];
    mount();
    await settle();
    expect(screen.getByText('Downloads (2)')).toBeTruthy();
    expect(screen.getByText('Finished (2)')).toBeTruthy();
    expect(screen.getByText(/1 active · 1.00 KB\/s/)).toBeTruthy();
    expect(document.querySelector('.chips')).toBeNull();
    expect(cardIds()).toEqual([4, 3]);
    const running = document.querySelector('.m-card[data-id="3"]') as HTMLElement;
    expect(running.querySelector('.m-status')?.textContent).toBe('25% · 1.00 KB/s · 0:03');
    fireEvent.click(within(running).getByRole('button', { name: 'Pause' }));
    fireEvent.click(within(document.querySelector('.m-card[data-id="4"]') as HTMLElement).getByRole('button', { name: 'play' }));
    expect(fake.callsOf('pause_downloads')).toEqual([{ ids: [3] }]);
    expect(fake.callsOf('resume_downloads')).toEqual([{ ids: [4] }]);
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(screen.getByText('Finished (2)'));
    expect(cardIds()).toEqual([2, 1]);
    const chips = [...document.querySelectorAll('.chip')].map((c) => c.textContent?.trim());
    expect(chips).toEqual(['All downloads', 'Video', 'Music']);
    fireEvent.click(screen.getByText('Music'));
    expect(cardIds()).toEqual([2]);
    fireEvent.click(screen.getByText('Music'));
    expect(cardIds()).toEqual([2, 1]);
    fireEvent.click(within(document.querySelector('.m-card[data-id="1"]') as HTMLElement).getByRole('button', { name: 'Open' }));
    expect(fake.callsOf('open_file')).toEqual([{ id: 1 }]);
  });

  it('narrows to a chosen category only while its chip row shows', async () => {
    const video = record(1, { status: 'Completed', category: 'video', finished_at: 100 });
    const music = record(2, { status: 'Completed', category: 'music', finished_at: 200 });
    list = [video, music];
    mount();
    await settle();
    fireEvent.click(screen.getByText('Finished (2)'));
    fireEvent.click(screen.getByText('Video'));
    expect(cardIds()).toEqual([1]);
    // The video download goes and another song finishes: one category is left, so no chips, and
    // nothing may stay hidden behind a choice that can no longer be seen or undone.
    act(() => fake.emit('downloads', [music, record(3, { status: 'Completed', category: 'music', finished_at: 300 })]));
    expect(document.querySelector('.chips')).toBeNull();
    expect(cardIds()).toEqual([3, 2]);
    expect(screen.queryByText('No finished downloads yet.')).toBeNull();
  });

  it('shows a link without its password on the card and in its sheet', async () => {
    list = [record(7, { url: 'https://me:s3cret@127.0.0.1/a.bin', file_name: null, status: 'Paused' })];
    mount();
    await settle();
    const card = document.querySelector('.m-card[data-id="7"]') as HTMLElement;
    expect(card.querySelector('.m-name')!.textContent).toBe('https://127.0.0.1/a.bin');
    fireEvent.click(card);
    const sheet = screen.getByRole('dialog');
    expect(sheet.getAttribute('aria-label')).toBe('https://127.0.0.1/a.bin');
    expect(sheet.querySelector('.sheet-url')!.textContent).toBe('https://127.0.0.1/a.bin');
    expect(document.body.innerHTML).not.toContain('s3cret');
  });

  it('opens a sheet per card that closes by the back button and when its download goes', async () => {
    list = [record(7, { status: 'Failed', error: 'HTTP 404', category: 'documents' })];
    mount();
    await settle();
    fireEvent.click(document.querySelector('.m-card[data-id="7"]')!);
    let sheet = screen.getByRole('dialog');
    expect(within(sheet).getByText('HTTP 404')).toBeTruthy();
    expect(within(sheet).getAllByRole('button').map((b) => b.textContent)).toEqual(['Resume', 'Copy link', 'Delete', 'Cancel']);
    act(() => handleBack());
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(document.querySelector('.m-card[data-id="7"]')!);
    sheet = screen.getByRole('dialog');
    fireEvent.click(within(sheet).getByRole('button', { name: 'Delete' }));
    const ask = screen.getByRole('dialog');
    expect(within(ask).getByRole('heading').textContent).toBe('Delete (1)');
    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }));

    fireEvent.click(document.querySelector('.m-card[data-id="7"]')!);
    expect(screen.getByRole('dialog')).toBeTruthy();
    act(() => fake.emit('downloads', []));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('offers a clipboard link that is not listed yet, and adds it on request', async () => {
    list = [record(1, { url: 'http://127.0.0.1/listed.bin' })];
    let clip = 'see http://127.0.0.1/listed.bin';
    mount({ read_clipboard: () => clip });
    await settle();
    expect(screen.queryByText('Link on the clipboard - download it?')).toBeNull();
    clip = 'new one: (http://127.0.0.1/new.zip).';
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    await settle();
    expect(screen.getByText('http://127.0.0.1/new.zip')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect((screen.getByLabelText('Address (URL)') as HTMLInputElement).value).toBe('http://127.0.0.1/new.zip');
    expect(screen.queryByText('Link on the clipboard - download it?')).toBeNull();
  });

  it('queues shared links, twice when shared twice, and opens them one after another', async () => {
    const shared: string[][] = [['look at https://127.0.0.1/a.mp4).'], ['https://127.0.0.1/a.mp4']];
    mount({ take_shared: () => shared.shift() ?? [] });
    await settle();
    await advance(SHARE_POLL_MS);
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('heading').textContent).toBe('Shared link');
    expect((screen.getByLabelText('Address (URL)') as HTMLInputElement).value).toBe('https://127.0.0.1/a.mp4');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(within(screen.getByRole('dialog')).getByRole('heading').textContent).toBe('Shared link');
  });

  it('tells the system bars the theme, following the system while the theme is "system"', async () => {
    let dark = true;
    const listeners: (() => void)[] = [];
    vi.stubGlobal('matchMedia', () => ({ get matches() { return dark; }, addEventListener: (_: string, f: () => void) => listeners.push(f), removeEventListener: () => undefined }));
    mount({ get_settings: () => settingsOf({ theme: 'system' }) });
    await settle();
    dark = false;
    listeners.forEach((f) => f());
    await settle();
    const sent = fake.callsOf('set_system_bars').map((a) => a.dark);
    expect(sent[0]).toBe(true);
    expect(sent[sent.length - 1]).toBe(false);
    vi.unstubAllGlobals();
  });

  it('opens the Settings dialog from the tab bar, with the phone data section', async () => {
    mount({ mobile_data_used: () => 0 });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await settle();
    expect(screen.getByText('Internet')).toBeTruthy();
    expect(screen.queryByLabelText('Default download folder')).toBeNull();
    expect(screen.getByText("Files are saved in the phone's Download/KOLV folder (Files app, gallery).", { selector: '.modal p' })).toBeTruthy();
  });
});
