import { afterEach, describe, expect, it, vi } from 'vitest';
import { httpTransport, makeApi, windowTransport } from './api';

function fakeWindow() {
  const sent: Record<string, unknown>[] = [];
  const win = {
    webkit: { messageHandlers: { kolv: { postMessage: (text: string) => sent.push(JSON.parse(text)) } } },
  } as unknown as Window & { __kolvReceive: (text: string) => void };
  return { win, sent };
}

describe('window transport', () => {
  it('sends commands, pickers and clipboard reads as JSON text and settles them by id', async () => {
    const { win, sent } = fakeWindow();
    const api = makeApi(windowTransport(win));
    const list = api.list();
    const add = api.add('http://127.0.0.1/a', null, 'a.bin', { quality: 'best' });
    const pick = api.pick({ kind: 'file', title: null, start: null, filters: [{ name: 'Torrent', extensions: ['torrent'] }] });
    const clip = api.clipboardText();
    const empty = api.clipboardText();
    expect(sent).toEqual([
      { id: 1, cmd: 'list_downloads', args: {} },
      { id: 2, cmd: 'add_download', args: { url: 'http://127.0.0.1/a', dir: null, fileName: 'a.bin', options: { quality: 'best' }, start: true, cookies: null } },
      { id: 3, pick: { kind: 'file', title: null, start: null, filters: [{ name: 'Torrent', extensions: ['torrent'] }] } },
      { id: 4, clipboard: 'text' },
      { id: 5, clipboard: 'text' },
    ]);
    win.__kolvReceive(JSON.stringify({ type: 'answer', id: 4, ok: true, value: 'http://127.0.0.1/copied' }));
    win.__kolvReceive(JSON.stringify({ type: 'answer', id: 5, ok: true, value: null }));
    await expect(clip).resolves.toBe('http://127.0.0.1/copied');
    await expect(empty).resolves.toBe('');
    win.__kolvReceive(JSON.stringify({ type: 'answer', id: 3, ok: true, value: '/tmp/x.torrent' }));
    win.__kolvReceive(JSON.stringify({ type: 'answer', id: 2, ok: false, error: 'invalid args `{}` for command `add_download`: x' }));
    win.__kolvReceive(JSON.stringify({ type: 'answer', id: 1, ok: true, value: [] }));
    await expect(pick).resolves.toBe('/tmp/x.torrent');
    await expect(add).rejects.toThrow('invalid args `{}` for command `add_download`: x');
    await expect(list).resolves.toEqual([]);
  });

  it('names every command and its argument keys as the program expects', () => {
    const { win, sent } = fakeWindow();
    const api = makeApi(windowTransport(win));
    const table: [Promise<unknown>, string, Record<string, unknown>][] = [
      [api.pause([1]), 'pause_downloads', { ids: [1] }],
      [api.resume([2]), 'resume_downloads', { ids: [2] }],
      [api.pauseAll(), 'pause_all', {}],
      [api.resumeAll(), 'resume_all', {}],
      [api.remove([3], true), 'remove_downloads', { ids: [3], deleteFile: true }],
      [api.getSettings(), 'get_settings', {}],
      [api.openFile(4), 'open_file', { id: 4 }],
      [api.openFolder(5), 'open_folder', { id: 5 }],
      [api.shareFile(6), 'share_file', { id: 6 }],
      [api.setSystemBars(true), 'set_system_bars', { dark: true }],
      [api.takeShared(), 'take_shared', {}],
      [api.readClipboard(), 'read_clipboard', {}],
      [api.mobileDataUsed(), 'mobile_data_used', {}],
      [api.takeExternal(), 'take_external_requests', {}],
      [api.browserStatus(), 'browser_status', {}],
      [api.openExtensionFolder('firefox'), 'open_extension_folder', { kind: 'firefox' }],
      [api.openBrowserExtensions('edge'), 'open_browser_extensions', { id: 'edge' }],
      [api.torrentFiles('magnet:?x'), 'torrent_files', { url: 'magnet:?x' }],
      [api.torrentHandlerStatus(), 'torrent_handler_status', {}],
      [api.setTorrentHandler(false), 'set_torrent_handler', { enable: false }],
      [api.openDefaultApps(), 'open_default_apps', {}],
      [api.toolsStatus(), 'tools_status', {}],
      [api.toolsInstall('yt-dlp'), 'tools_install', { name: 'yt-dlp' }],
      [api.sitePlaylist('u'), 'site_playlist', { url: 'u' }],
      [api.siteInfo('u'), 'site_info', { url: 'u' }],
      [api.listNetworks(), 'list_networks', {}],
      [api.resetNetworkUsage('Wi-Fi'), 'reset_network_usage', { name: 'Wi-Fi' }],
      [api.appVersion(), 'app_version', {}],
      [api.updateStatus(), 'update_status', {}],
      [api.updateCheckNow(), 'update_check_now', {}],
      [api.updateInstall(), 'update_install', {}],
      [api.add('u', '/d', null, {}, false, 'cookies'), 'add_download', { url: 'u', dir: '/d', fileName: null, options: {}, start: false, cookies: 'cookies' }],
    ];
    expect(sent.map(({ cmd, args }) => [cmd, args])).toEqual(table.map(([, cmd, args]) => [cmd, args]));
  });

  it('delivers events to their subscribers until they unsubscribe, and ignores junk', () => {
    const { win } = fakeWindow();
    const api = makeApi(windowTransport(win));
    const seen: unknown[] = [];
    const off = api.onNotice((n) => seen.push(n));
    api.onToolsProgress((p) => seen.push(p));
    win.__kolvReceive('not json');
    win.__kolvReceive(JSON.stringify({ type: 'answer', id: 99, ok: true, value: 1 }));
    win.__kolvReceive(JSON.stringify({ type: 'event', event: 'notice', payload: 'net_ok' }));
    win.__kolvReceive(JSON.stringify({ type: 'event', event: 'tools-progress', payload: { done: 1, total: 2 } }));
    off();
    win.__kolvReceive(JSON.stringify({ type: 'event', event: 'notice', payload: 'again' }));
    expect(seen).toEqual(['net_ok', { done: 1, total: 2 }]);
  });
});

describe('HTTP transport', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('posts commands and pickers relative to the page and reads the answer envelope', async () => {
    const posted: [string, unknown][] = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      posted.push([url, JSON.parse(String(init.body))]);
      const ok = !url.endsWith('/pause_all');
      return { status: 200, json: async () => (ok ? { ok: true, value: url.endsWith('pick') ? null : 'v' } : { ok: false, error: 'Command pause_all not found' }) };
    });
    const api = makeApi(httpTransport('http://127.0.0.1:9/TOKEN/'));
    await expect(api.openFile(4)).resolves.toBe('v');
    await expect(api.pauseAll()).rejects.toThrow('Command pause_all not found');
    await expect(api.pick({ kind: 'folder', title: null, start: '/tmp', filters: [] })).resolves.toBeNull();
    expect(posted).toEqual([
      ['http://127.0.0.1:9/TOKEN/api/cmd/open_file', { id: 4 }],
      ['http://127.0.0.1:9/TOKEN/api/cmd/pause_all', {}],
      ['http://127.0.0.1:9/TOKEN/api/pick', { kind: 'folder', title: null, start: '/tmp', filters: [] }],
    ]);
  });
});
