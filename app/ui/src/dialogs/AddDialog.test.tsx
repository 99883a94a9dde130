import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../api';
import { makeTranslator } from '../i18n';
import type { AddRequest, Settings } from '../types';
import { AddDialog, adjustQuality, CLIPBOARD_WAIT_MS, playlistFileName, SITE_INFO_DELAY_MS, type QualityOption } from './AddDialog';
import { deferred, fakeTransport, type FakeTransport } from '../test/fakeTransport';
import { testSettings } from './testSettings';

const t = makeTranslator('en');
let fake: FakeTransport;
let notify: ReturnType<typeof vi.fn>;
let onAdded: ReturnType<typeof vi.fn>;
let onClose: ReturnType<typeof vi.fn>;

function open(request: Partial<AddRequest> = {}, settings: Settings = testSettings(), phone = false, listed: number[] = []) {
  return render(
    <AddDialog
      request={{ url: '', ...request }}
      settings={settings}
      t={t}
      notify={notify}
      onAdded={onAdded}
      onClose={onClose}
      listedIds={() => new Set(listed)}
      phone={phone}
    />,
  );
}

/** Lets timers run and answers land. */
async function pass(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function address(): HTMLInputElement {
  return screen.getByRole('dialog').querySelector('input') as HTMLInputElement;
}

function type(input: HTMLElement, value: string) {
  fireEvent.change(input, { target: { value } });
}

function setClipboard(readText: (() => Promise<string>) | undefined) {
  fake.clipboard = readText ?? (() => Promise.reject(new Error('no clipboard')));
}

function lastAdd() {
  const adds = fake.callsOf('add_download');
  return adds[adds.length - 1];
}

beforeEach(() => {
  vi.useFakeTimers();
  fake = fakeTransport({ add_download: () => 1 });
  setTransport(fake);
  notify = vi.fn();
  onAdded = vi.fn();
  onClose = vi.fn();
  setClipboard(undefined);
});

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

describe('clipboard offer', () => {
  it.each([
    ['an https link in time fills the address', 'https://127.0.0.1/a.zip', 100, 'https://127.0.0.1/a.zip'],
    ['white space around the link is dropped', '  http://127.0.0.1/b.zip \n', 10, 'http://127.0.0.1/b.zip'],
    ['an answer after the wait is ignored', 'https://127.0.0.1/late.zip', CLIPBOARD_WAIT_MS + 200, ''],
  ])('%s', async (_name, text, delay, expected) => {
    setClipboard(() => new Promise((resolve) => setTimeout(() => resolve(text), delay)));
    open();
    await pass(CLIPBOARD_WAIT_MS + 500);
    expect(address().value).toBe(expected);
  });

  // Whatever the address field would accept typed in is offered; anything else is named in one line.
  it.each([
    ['en', 'https://127.0.0.1/my file.zip', 'https://127.0.0.1/my file.zip', null],
    ['en', ' magnet:?xt=urn:btih:abc \n', 'magnet:?xt=urn:btih:abc', null],
    ['en', '/home/me/my files/a.torrent', '/home/me/my files/a.torrent', null],
    ['en', 'https://127.0.0.1/a.zip\nhttps://127.0.0.1/b.zip\r\nmagnet:?xt=urn:btih:abc', '', 'The clipboard holds 3 lines - copy one link at a time.'],
    ['bn', 'https://127.0.0.1/a.zip\n\nhttps://127.0.0.1/b.zip', '', 'ক্লিপবোর্ডে ২টি লাইন আছে - একবারে একটি লিংক কপি করুন।'],
    ['en', 'hello world', '', 'The clipboard holds no link to download.'],
    ['bn', 'https://my host/a.zip', '', 'ক্লিপবোর্ডে ডাউনলোড করার মতো কোনো লিংক নেই।'],
    ['en', '  \n ', '', null],
  ])('%s, clipboard %j: address %j, notice %j', async (language, text, expected, notice) => {
    setClipboard(async () => text);
    render(<AddDialog request={{ url: '' }} settings={testSettings()} t={makeTranslator(language)} notify={notify} onAdded={onAdded} onClose={onClose} phone={false} />);
    await pass(CLIPBOARD_WAIT_MS);
    expect(address().value).toBe(expected);
    expect(screen.queryByRole('status')?.textContent ?? null).toBe(notice);
    if (notice !== null) {
      type(address(), 'h');
      expect(screen.queryByRole('status')).toBeNull();
    }
  });

  it('selects the link it fills in, so that typing replaces it', async () => {
    setClipboard(async () => 'https://127.0.0.1/small.bin');
    open();
    await pass(CLIPBOARD_WAIT_MS);
    const field = address();
    expect(field.value).toBe('https://127.0.0.1/small.bin');
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, field.value.length]);
  });

  it('never replaces what the user typed, nor an address the request brought', async () => {
    setClipboard(() => new Promise((resolve) => setTimeout(() => resolve('https://127.0.0.1/clip.zip'), 200)));
    open();
    type(address(), 'https://127.0.0.1/typed.zip');
    await pass(CLIPBOARD_WAIT_MS);
    expect(address().value).toBe('https://127.0.0.1/typed.zip');
    cleanup();

    const read = vi.fn(async () => 'https://127.0.0.1/clip.zip');
    setClipboard(read);
    open({ url: 'https://127.0.0.1/given.zip' });
    await pass(CLIPBOARD_WAIT_MS);
    expect(read).not.toHaveBeenCalled();
    expect(address().value).toBe('https://127.0.0.1/given.zip');
  });

  it('an unavailable clipboard leaves the address empty', async () => {
    setClipboard(() => Promise.reject(new Error('denied')));
    open();
    await pass(CLIPBOARD_WAIT_MS);
    expect(address().value).toBe('');
  });
});

describe('title', () => {
  // A magnet link or .torrent file opened from the file manager comes with the source "torrent":
  // the user added it here, no browser was involved.
  it.each([
    ['en', undefined, 'Add URL'],
    ['en', 'torrent', 'Add URL'],
    ['bn', 'torrent', 'লিংক যোগ'],
    ['en', 'browser', 'Download from browser'],
    ['bn', 'browser', 'ব্রাউজার থেকে ডাউনলোড'],
    ['en', 'share', 'Shared link'],
  ])('%s, source %s: %s', (language, source, title) => {
    render(<AddDialog request={{ url: 'magnet:?xt=urn:btih:abc', source }} settings={testSettings()} t={makeTranslator(language)} notify={notify} onAdded={onAdded} onClose={onClose} phone={false} />);
    expect(screen.getByRole('heading').textContent).toBe(title);
  });
});

describe('validity', () => {
  it.each([
    ['https://127.0.0.1/a b.zip', true],
    ['https://my host/a.zip', false],
    ['https://127.0.0.1/a.zip', true],
    ['/home/me/my files/a.torrent', true],
    ['magnet:?xt=urn:btih:abc', true],
    ['ftp://127.0.0.1/a.zip', false],
  ])('%j: start enabled %s', async (text, valid) => {
    fake.handlers.torrent_files = () => Promise.reject(new Error('not yet'));
    open();
    type(address(), text);
    await pass();
    const start = screen.getByRole('button', { name: 'Start download' }) as HTMLButtonElement;
    expect(start.disabled).toBe(!valid);
    fireEvent.click(screen.getByRole('button', { name: 'Add paused' }));
    await pass();
    if (valid) {
      expect(notify).not.toHaveBeenCalled();
      expect(lastAdd().start).toBe(false);
    } else {
      expect(notify).toHaveBeenCalledWith('Please enter a valid http/https link');
      expect(fake.callsOf('add_download')).toHaveLength(0);
    }
  });
});

describe('the options sent', () => {
  it('a plain link: exact arguments, keys in order, advanced fields and a custom name', async () => {
    open({}, testSettings({ connections: 48 }));
    expect(screen.getByText('Connections: 48')).toBeTruthy();
    type(address(), '  https://127.0.0.1/file.zip ');
    type(screen.getByLabelText('File name (optional)'), ' mine.zip ');
    fireEvent.click(screen.getByRole('button', { name: /Advanced/ }));
    type(screen.getByLabelText('Referer'), 'https://127.0.0.1/page');
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    expect(JSON.stringify(lastAdd())).toBe(
      JSON.stringify({
        url: 'https://127.0.0.1/file.zip',
        dir: null,
        fileName: 'mine.zip',
        options: {
          connections: 48,
          quality: 'best',
          referer: 'https://127.0.0.1/page',
          cookie: null,
          user_agent: null,
          headers: [],
          files: null,
          subtitles: null,
          thumb_file: null,
          thumb_embed: null,
          force_site: false,
        },
        start: true,
        cookies: null,
      }),
    );
    expect(onAdded).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a torrent with a partial selection sends the ticked indices in tick order', async () => {
    fake.handlers.torrent_files = () => ({
      name: 'Pack',
      total_size: 600,
      files: [
        { index: 0, name: 'a.bin', size: 100 },
        { index: 1, name: 'b.bin', size: 200 },
        { index: 2, name: 'c.bin', size: 300 },
      ],
    });
    open({ url: 'http://127.0.0.1/pack.torrent' });
    await pass();
    expect(fake.callsOf('torrent_files')).toEqual([{ url: 'http://127.0.0.1/pack.torrent' }]);
    expect((screen.getByLabelText('File name (optional)') as HTMLInputElement).value).toBe('Pack');
    expect(screen.getByText(/3\/3 selected · 600 B/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'None' }));
    fireEvent.click(screen.getByRole('checkbox', { name: /c\.bin/ }));
    fireEvent.click(screen.getByRole('checkbox', { name: /a\.bin/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    expect(JSON.stringify(lastAdd().options)).toBe(
      '{"connections":8,"quality":"best","referer":null,"cookie":null,"user_agent":null,"headers":[],"files":[2,0],' +
        '"subtitles":null,"thumb_file":null,"thumb_embed":null,"force_site":false}',
    );
    expect(lastAdd().fileName).toBe('Pack');
  });

  it('a torrent: all ticked sends null, none ticked refuses, one file leaves the name empty', async () => {
    fake.handlers.torrent_files = () => ({ name: 'Single', files: [{ index: 0, name: 'only.iso', size: 5 }] });
    open({ url: '/home/me/with space.torrent' });
    await pass();
    expect((screen.getByLabelText('File name (optional)') as HTMLInputElement).value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'None' }));
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    expect(notify).toHaveBeenCalledWith('None');
    expect(fake.callsOf('add_download')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'All' }));
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    expect(lastAdd().options).toMatchObject({ files: null });
    expect(lastAdd().url).toBe('/home/me/with space.torrent');
  });

  it('Open .torrent picks a file, makes it the address and loads its list', async () => {
    fake.handlers.torrent_files = (args) => ({ name: String(args.url), files: [{ index: 0, name: 'x', size: 1 }] });
    fake.pickAnswers.push('/home/me/picked file.torrent');
    open();
    fireEvent.click(screen.getByRole('button', { name: 'Open .torrent' }));
    await pass();
    expect(fake.picks[0]).toEqual({ kind: 'file', title: null, start: null, filters: [{ name: 'Torrent', extensions: ['torrent'] }] });
    expect(address().value).toBe('/home/me/picked file.torrent');
    expect(fake.callsOf('torrent_files')).toEqual([{ url: '/home/me/picked file.torrent' }]);
    expect(screen.getByText('/home/me/picked file.torrent', { selector: 'b' })).toBeTruthy();
  });

  it('a file list that arrives after the address was edited is dropped', async () => {
    const late = deferred<unknown>();
    fake.handlers.torrent_files = () => late.promise;
    open({ url: 'magnet:?xt=urn:btih:aaa' });
    await pass();
    expect(fake.callsOf('torrent_files')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Show files' }));
    expect(screen.getByText('Getting the file list from peers…')).toBeTruthy();
    type(address(), 'magnet:?xt=urn:btih:bbb');
    late.resolve({ name: 'Old', files: [{ index: 0, name: 'a', size: 1 }, { index: 1, name: 'b', size: 1 }] });
    await pass();
    expect(screen.queryByText('Old')).toBeNull();
    expect((screen.getByLabelText('File name (optional)') as HTMLInputElement).value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    expect(lastAdd()).toMatchObject({ url: 'magnet:?xt=urn:btih:bbb', options: { files: null } });
  });

  it('a site link with a chosen height, subtitles and thumbnails', async () => {
    fake.handlers.site_info = () => ({
      title: 'Clip',
      duration: 60,
      heights: [1080, 720, 360],
      options: [
        { value: '1080', label: '1080p', size: 3 * 1048576 },
        { value: '720', label: '720p', size: 0 },
        { value: '360', label: '360p', size: null },
      ],
      audio_size: 1048576,
    });
    open({}, testSettings({ subtitle_langs: ' en ', thumb_file: true, thumb_embed: false }));
    type(address(), 'https://www.youtube.com/watch?v=abc');
    await pass(SITE_INFO_DELAY_MS);
    const select = screen.getByLabelText(/Video quality/) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Best — 1080p · ≈ 3.00 MB', '1080p · ≈ 3.00 MB', '720p', '360p', 'MP3 (audio only) · ≈ 1.00 MB']);
    expect(screen.getByText('Only the qualities this video really has (size is approximate).')).toBeTruthy();
    fireEvent.change(select, { target: { value: '720' } });
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    expect(JSON.stringify(lastAdd().options)).toBe(
      '{"connections":8,"quality":"720","referer":null,"cookie":null,"user_agent":null,"headers":[],"files":null,' +
        '"subtitles":"en","thumb_file":true,"thumb_embed":false,"force_site":false}',
    );
  });

  it('a browser request keeps site mode until the address is edited', async () => {
    fake.handlers.site_info = () => null;
    const request = {
      url: 'http://127.0.0.1/player',
      source: 'browser',
      force_site: true,
      user_agent: 'UA/1',
      referer: 'http://127.0.0.1/',
      cookie: 'a=1',
      cookies_txt: '# cookies',
      quality: '720',
    };
    open(request);
    expect(screen.getByRole('heading').textContent).toBe('Download from browser');
    // Advanced starts closed even with a referer and cookie.
    expect(screen.queryByLabelText('Referer')).toBeNull();
    await pass(SITE_INFO_DELAY_MS);
    expect(fake.callsOf('site_info')).toEqual([{ url: 'http://127.0.0.1/player' }]);
    expect(screen.getByText("Could not read this video's qualities - the best available will be taken.")).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add paused' }));
    await pass();
    expect(lastAdd()).toMatchObject({
      cookies: '# cookies',
      options: { quality: '720', referer: 'http://127.0.0.1/', cookie: 'a=1', user_agent: 'UA/1', thumb_file: false, thumb_embed: true, force_site: true },
    });
    type(address(), 'http://127.0.0.1/player?x=1');
    expect(screen.queryByText('Thumbnail as video cover')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Add paused' }));
    await pass();
    expect(lastAdd().options).toMatchObject({ force_site: false, thumb_file: null, thumb_embed: null });
  });

  it('the folder is null when it equals the default folder, the picked folder otherwise', async () => {
    fake.pickAnswers.push('/tmp/elsewhere');
    open({ url: 'https://127.0.0.1/a.zip' });
    fireEvent.click(screen.getByRole('button', { name: 'Browse…' }));
    await pass();
    expect(fake.picks[0]).toMatchObject({ kind: 'folder', start: '/home/me/Downloads' });
    const folder = screen.getByLabelText('Save to') as HTMLInputElement;
    expect(folder.value).toBe('/tmp/elsewhere');
    fireEvent.click(screen.getByRole('button', { name: 'Add paused' }));
    await pass();
    expect(lastAdd().dir).toBe('/tmp/elsewhere');
    type(folder, '/home/me/Downloads');
    fireEvent.click(screen.getByRole('button', { name: 'Add paused' }));
    await pass();
    expect(lastAdd().dir).toBeNull();
  });

  it('Enter in the file-name field adds and starts, as in the address field', async () => {
    open({ url: 'https://127.0.0.1/a.zip' });
    const name = screen.getByLabelText('File name (optional)');
    type(name, 'mine.zip');
    fireEvent.keyDown(name, { key: 'Enter' });
    await pass();
    expect(lastAdd()).toMatchObject({ url: 'https://127.0.0.1/a.zip', fileName: 'mine.zip', start: true });
    expect(onClose).toHaveBeenCalled();
  });

  // The folder counts as given when it differs from the default folder, the name when it is not empty.
  it.each([
    [false, false, 'This link is already in the list - that download is selected.'],
    [true, false, 'This link is already in the list - that download is selected; the folder given here was not used.'],
    [false, true, 'This link is already in the list - that download is selected; the name given here was not used.'],
    [true, true, 'This link is already in the list - that download is selected; the folder and name given here were not used.'],
  ])('a link already listed, folder given: %s, name given: %s, says only what went unused', async (folderGiven, nameGiven, said) => {
    open({ url: 'https://127.0.0.1/a.zip' }, testSettings(), false, [1]);
    if (folderGiven) type(screen.getByLabelText('Save to'), '/home/me/Elsewhere');
    if (nameGiven) type(screen.getByLabelText('File name (optional)'), 'mine.zip');
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    expect(notify.mock.calls).toEqual([[said]]);
    expect(onAdded).toHaveBeenCalledWith(1);
  });

  it('a failed add keeps the dialog open and shows the error', async () => {
    fake.handlers.add_download = () => Promise.reject(new Error('invalid url'));
    open({ url: 'https://127.0.0.1/a.zip' });
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    expect(notify).toHaveBeenCalledWith('invalid url');
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByRole('button', { name: 'Start download' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ['en', 'folder_is_file: /home/me/Downloads/notes.txt', 'This is a file, not a folder - choose a folder to save in: /home/me/Downloads/notes.txt'],
    ['en', 'folder_not_creatable: /home/me/notes.txt/x: Not a directory (os error 20)', 'This folder cannot be created: /home/me/notes.txt/x: Not a directory (os error 20)'],
    ['en', 'folder_not_writable: /media/cd: Read-only file system (os error 30)', 'Files cannot be saved in this folder: /media/cd: Read-only file system (os error 30)'],
    ['bn', 'folder_is_file: /home/me/Downloads/notes.txt', 'এটি একটি ফাইল, ফোল্ডার নয় - সেভ করার জন্য একটি ফোল্ডার বেছে নিন: /home/me/Downloads/notes.txt'],
  ])('a refused folder (%s, %s) keeps the dialog open and says why under the folder', async (language, answer, shown) => {
    fake.handlers.add_download = () => Promise.reject(new Error(answer));
    render(<AddDialog request={{ url: 'https://127.0.0.1/a.zip' }} settings={testSettings()} t={makeTranslator(language)} notify={notify} onAdded={onAdded} onClose={onClose} phone={false} />);
    const folder = screen.getByLabelText(language === 'en' ? 'Save to' : makeTranslator('bn')('saveTo')) as HTMLInputElement;
    type(folder, '/home/me/Downloads/notes.txt');
    fireEvent.click(screen.getAllByRole('button').find((b) => b.classList.contains('primary'))!);
    await pass();
    expect(onClose).not.toHaveBeenCalled();
    expect(onAdded).not.toHaveBeenCalled();
    expect(notify).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe(shown);
    expect(folder.getAttribute('aria-invalid')).toBe('true');
    // Another folder takes the message away.
    type(folder, '/home/me/Downloads');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('site qualities', () => {
  const options: QualityOption[] = [
    { value: '1080', label: '1080p', size: 0 },
    { value: '720', label: '720p', size: 0 },
    { value: '360', label: '360p', size: 0 },
  ];
  it.each([
    ['480', '360'],
    ['240', 'best'],
    ['worst', 'best'],
    ['2160', '1080'],
    ['720', '720'],
    ['best', 'best'],
    ['mp3', 'mp3'],
  ])('a choice of %s becomes %s', (choice, expected) => {
    expect(adjustQuality(choice, options)).toBe(expected);
  });

  it('the requested quality is adjusted when the answer arrives', async () => {
    fake.handlers.site_info = () => ({ options, audio_size: 0 });
    open({ url: 'https://youtu.be/abc', quality: '480' });
    expect((screen.getByLabelText(/Video quality/) as HTMLSelectElement).value).toBe('480');
    await pass(SITE_INFO_DELAY_MS);
    expect((screen.getByLabelText(/Video quality/) as HTMLSelectElement).value).toBe('360');
  });

  it('waits for the address to hold still and drops answers for an old address', async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first, second];
    fake.handlers.site_info = () => answers.shift()!.promise;
    open();
    type(address(), 'https://vimeo.com/1');
    await pass(SITE_INFO_DELAY_MS / 2);
    type(address(), 'https://vimeo.com/12');
    await pass(SITE_INFO_DELAY_MS);
    expect(fake.callsOf('site_info')).toEqual([{ url: 'https://vimeo.com/12' }]);
    expect(screen.getByText('Checking which qualities this video has…')).toBeTruthy();
    expect((screen.getByLabelText(/Video quality/) as HTMLSelectElement).disabled).toBe(true);

    type(address(), 'https://vimeo.com/123');
    await pass(SITE_INFO_DELAY_MS);
    expect(fake.callsOf('site_info').map((a) => a.url)).toEqual(['https://vimeo.com/12', 'https://vimeo.com/123']);
    first.resolve({ options, audio_size: 0 });
    await pass();
    expect(screen.queryByText('Only the qualities this video really has (size is approximate).')).toBeNull();
    second.reject(new Error('site_info: not available'));
    await pass();
    expect(screen.getByText("Could not read this video's qualities - the best available will be taken.")).toBeTruthy();
    expect((screen.getByLabelText(/Video quality/) as HTMLSelectElement).disabled).toBe(false);
  });
});

describe('playlists', () => {
  it.each([
    ['AC/DC: Live? "Best" <1>', 'best', 'AC DC Live Best 1.mp4'],
    ['a\\b|c*d\u0007e', 'mp3', 'a b c d e.mp3'],
    ['   ', 'best', null],
    [null, 'best', null],
    ['x'.repeat(200), '720', `${'x'.repeat(150)}.mp4`],
  ])('%j with %s gives %j', (title, quality, expected) => {
    expect(playlistFileName(title, quality)).toBe(expected);
  });

  it('adds the ticked entries one by one and stops at the first failure', async () => {
    fake.handlers.site_playlist = () => ({
      title: 'Mix',
      entries: [
        { url: 'https://www.youtube.com/watch?v=1', title: 'One/Two: Three', duration: 61 },
        { url: 'https://www.youtube.com/watch?v=2', title: 'Second', duration: null },
        { url: 'https://www.youtube.com/watch?v=3', title: 'Third', duration: 5 },
      ],
    });
    let n = 0;
    fake.handlers.add_download = () => {
      n += 1;
      if (n === 2) throw new Error('database is locked');
      return n;
    };
    open({ url: 'https://www.youtube.com/playlist?list=PL1' });
    await pass(SITE_INFO_DELAY_MS);
    expect(fake.callsOf('site_info')).toHaveLength(0);
    expect(screen.getByText('3/3 selected')).toBeTruthy();
    expect(screen.getByText('1:01')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    const adds = fake.callsOf('add_download');
    expect(adds.map((a) => [a.url, a.fileName])).toEqual([
      ['https://www.youtube.com/watch?v=1', 'One Two Three.mp4'],
      ['https://www.youtube.com/watch?v=2', 'Second.mp4'],
    ]);
    expect(notify).toHaveBeenCalledWith('database is locked');
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    ['none listed', [], null],
    ['one of three listed', [12], '1 of these links were already in the list: those downloads were left as they were.'],
    ['all listed', [11, 12, 13], 'This link is already in the list - that download is selected.'],
  ])('entries already in the list are told, not counted as added: %s', async (_name, listed, told) => {
    fake.handlers.site_playlist = () => ({
      title: 'Mix',
      entries: [1, 2, 3].map((i) => ({ url: `https://www.youtube.com/watch?v=${i}`, title: `T${i}`, duration: null })),
    });
    let n = 10;
    fake.handlers.add_download = () => (n += 1);
    open({ url: 'https://www.youtube.com/playlist?list=PL1' }, testSettings(), false, listed as number[]);
    await pass();
    fireEvent.click(screen.getByRole('button', { name: 'Start download' }));
    await pass();
    expect(fake.callsOf('add_download')).toHaveLength(3);
    if (told === null) expect(notify).not.toHaveBeenCalled();
    else expect(notify).toHaveBeenCalledWith(told);
    expect(onAdded).toHaveBeenCalledWith(13);
    expect(onClose).toHaveBeenCalled();
  });

  it('a failed playlist load shows its error beside the load button', async () => {
    fake.handlers.site_playlist = () => Promise.reject(new Error('site_playlist: yt-dlp: not found'));
    open({ url: 'https://www.youtube.com/watch?v=1&list=PL2' });
    fireEvent.click(screen.getByRole('button', { name: 'Show videos' }));
    await pass();
    expect(screen.getByText('site_playlist: yt-dlp: not found')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Show videos' })).toBeTruthy();
  });
});

describe('on the phone', () => {
  it('a torrent link cannot be started and the folder is a note', async () => {
    open({ url: 'magnet:?xt=urn:btih:abc', source: 'share' }, testSettings(), true);
    await pass();
    expect(screen.getByRole('heading').textContent).toBe('Shared link');
    expect(screen.getByText('Torrents are not in the phone app yet - coming soon.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Start download' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Open .torrent' })).toBeNull();
    expect(fake.callsOf('torrent_files')).toHaveLength(0);
  });
});
