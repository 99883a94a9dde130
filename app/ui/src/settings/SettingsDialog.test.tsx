import { StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../api';
import { App } from '../App';
import { makeTranslator } from '../i18n';
import { fakeTransport, settingsOf, type FakeTransport } from '../test/fakeTransport';
import type { Settings } from '../types';
import { fieldNumber, numberOf, tickDay, tickNetwork, withCap } from './rules';
import { SettingsDialog } from './SettingsDialog';

const t = makeTranslator('en');
let fake: FakeTransport;
let notes: string[];
let closed: number;
let saved: Settings[];
let guide: number;

const NETS = [
  { name: 'Wi-Fi', kind: 'wifi', ipv4: '192.168.1.5', usable: true, used_bytes: 5 * 1024 * 1024 },
  { name: 'Ethernet', kind: 'ethernet', ipv4: '10.0.0.2', usable: true, used_bytes: 0 },
  { name: 'Phone', kind: 'mobile', ipv4: null, usable: true, used_bytes: 0 },
];

/** The program's save: clamps as the settings file does and answers the stored copy. */
function programSave(args: Record<string, unknown>): Settings {
  const s = args.settings as Settings;
  const caps = Object.fromEntries(Object.entries(s.data_caps).filter(([, v]) => v > 0));
  return { ...s, max_concurrent: Math.min(20, Math.max(1, s.max_concurrent)), data_caps: caps };
}

function transport(handlers: FakeTransport['handlers'] = {}) {
  fake = fakeTransport({
    list_networks: () => NETS,
    reset_network_usage: () => NETS.map((n) => ({ ...n, used_bytes: 0 })),
    browser_status: () => ({ registered: true, host_path: '/x/kolv-native-host', error: null, extension_id: 'lkpjmahcgnobifedlkahpjnmcogbeifd', extension_seen: null }),
    torrent_handler_status: () => ({ magnet: false, torrent: false }),
    set_torrent_handler: (a) => ({ magnet: a.enable, torrent: a.enable }),
    tools_status: () => [
      { name: 'ffmpeg', path: '/usr/bin/ffmpeg', source: 'system', version: '5.1' },
      { name: 'yt-dlp', path: null, source: 'missing', version: null },
      { name: 'deno', path: null, source: 'missing', version: null },
    ],
    app_version: () => '0.3.4',
    update_status: () => null,
    mobile_data_used: () => 3 * 1024 * 1024,
    save_settings: programSave,
    ...handlers,
  });
  setTransport(fake);
}

function open(settings: Settings = settingsOf(), phone = false) {
  notes = [];
  closed = 0;
  saved = [];
  guide = 0;
  return render(
    <StrictMode>
      <SettingsDialog
        settings={settings}
        t={t}
        phone={phone}
        notify={(m) => notes.push(m)}
        onClose={() => (closed += 1)}
        onSaved={(s) => saved.push(s)}
        onBrowserGuide={() => (guide += 1)}
      />
    </StrictMode>,
  );
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const save = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await settle();
};
const sent = () => fake.callsOf('save_settings').map((a) => a.settings as Settings);
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const box = (name: string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

describe('form rules', () => {
  it.each([
    ['', 0],
    ['  ', 0],
    ['50', 50],
    ['2.5', 2.5],
    ['-5', -5],
    ['abc', 0],
  ])('numberOf(%j) = %d', (text, n) => {
    expect(numberOf(text)).toBe(n);
  });

  it.each([
    [-5, {}, 0],
    [2.5, {}, 2],
    [2.5, { whole: false }, 2.5],
    [-0.5, { whole: false }, 0],
    [0, { min: 1, max: 20 }, 1],
    [50, { min: 1, max: 20 }, 20],
    [1e30, {}, Number.MAX_SAFE_INTEGER],
    [-3, { min: -10 }, 0],
  ])('fieldNumber(%d, %j) = %d', (n, range, held) => {
    expect(fieldNumber(n, range)).toBe(held);
  });

  it.each([
    [[], 6, true, [6]],
    [[6], 1, true, [1, 6]],
    [[1, 6], 1, true, [1, 6]],
    [[1, 6], 6, false, [1]],
    [[3], 0, false, [3]],
  ])('days %j, tick %d %s → %j', (days, day, on, out) => {
    expect(tickDay(days, day, on)).toEqual(out);
  });

  const all = ['Wi-Fi', 'Ethernet', 'Phone'];
  it.each([
    ['empty means all; unticking one keeps the others', [], 'Phone', false, ['Wi-Fi', 'Ethernet']],
    ['ticking the last one back goes to empty', ['Wi-Fi', 'Ethernet'], 'Phone', true, []],
    ['ticking twice adds once', ['Wi-Fi'], 'Wi-Fi', true, ['Wi-Fi']],
    ['a stale name stays until every listed one is ticked', ['Gone'], 'Wi-Fi', true, ['Gone', 'Wi-Fi']],
    ['…and then the choice is empty', ['Gone', 'Wi-Fi', 'Ethernet'], 'Phone', true, []],
  ])('%s', (_, current, name, on, out) => {
    expect(tickNetwork(all, current, name, on)).toEqual(out);
  });

  it('caps never go below 0 and a 0 is kept', () => {
    expect(withCap({ a: 5 }, 'b', -5)).toEqual({ a: 5, b: 0 });
    expect(withCap({ a: 5 }, 'a', 0)).toEqual({ a: 0 });
  });
});

describe('SettingsDialog', () => {
  it('saves the whole form with typed numbers held to what their fields take, an emptied limit as 0 and the days in order', async () => {
    transport();
    open(settingsOf({ speed_limit_kbps: 300, when_done: 'sleep' }));
    await settle();
    type('Downloads at the same time', '50');
    type('Speed limit per download (KB/s, 0 = unlimited)', '');
    fireEvent.click(box('Start and stop downloads automatically'));
    fireEvent.click(box('Sat'));
    fireEvent.click(box('Mon'));
    fireEvent.change(screen.getByLabelText('Stop at (optional)'), { target: { value: '' } });
    await save();
    expect(sent()).toHaveLength(1);
    const s = sent()[0];
    expect(s.max_concurrent).toBe(20);
    expect(s.speed_limit_kbps).toBe(0);
    expect(s.schedule).toEqual({ enabled: true, start: '02:00', stop: '', days: [1, 6] });
    // What the dialog does not show goes back as it was.
    expect(s.when_done).toBe('sleep');
    expect(saved[0].max_concurrent).toBe(20);
    expect(closed).toBe(1);
  });

  it('the next opening shows what the program stored', async () => {
    transport();
    mountApp();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await settle();
    type('Downloads at the same time', '50');
    await save();
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await settle();
    expect((screen.getByLabelText('Downloads at the same time') as HTMLInputElement).value).toBe('20');
  });

  it('Cancel discards the form but not the actions taken at once', async () => {
    transport();
    open();
    await settle();
    type('Connections per download', '3');
    fireEvent.click(screen.getByRole('button', { name: 'Set as default' }));
    await settle();
    expect(fake.callsOf('set_torrent_handler')).toEqual([{ enable: true }]);
    expect(screen.getByText('KOLV is set')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await settle();
    expect(fake.callsOf('set_torrent_handler')).toEqual([{ enable: true }, { enable: false }]);
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    await settle();
    expect(fake.callsOf('reset_network_usage')).toEqual([{ name: 'Wi-Fi' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(closed).toBe(1);
    expect(sent()).toEqual([]);
  });

  it('ticks networks by the rule and keeps typed caps at 0 or more', async () => {
    transport();
    open(settingsOf({ multi_network: true, networks: [], data_caps: { 'Wi-Fi': 100 } }));
    await settle();
    expect(['Wi-Fi', 'Ethernet', 'Phone'].map((n) => box(n).checked)).toEqual([true, true, true]);
    fireEvent.click(box('Phone'));
    expect(box('Phone').checked).toBe(false);
    type('Ethernet: Monthly limit (MB, 0 = none)', '-5');
    expect(screen.getByText(/5\.00 MB this month \/ 100 MB/)).toBeTruthy();
    await save();
    expect(sent()[0].networks).toEqual(['Wi-Fi', 'Ethernet']);
    expect(sent()[0].data_caps).toEqual({ 'Wi-Fi': 100, Ethernet: 0 });
  });

  it('shows the browser state and hands over to the guide without saving', async () => {
    transport();
    open();
    await settle();
    expect(screen.getByText('Extension not added yet')).toBeTruthy();
    expect(screen.getByText(/Browser integration: ready \(Chrome, Edge, Brave, Opera, Firefox\)/)).toBeTruthy();
    expect(screen.getByText('lkpjmahcgnobifedlkahpjnmcogbeifd').tagName).toBe('CODE');
    fireEvent.click(screen.getByRole('button', { name: /Connect to browser/ }));
    expect(guide).toBe(1);
    expect(sent()).toEqual([]);
  });

  it('reports save, association and network failures in the toast, and keeps the status reads quiet', async () => {
    const fail = (text: string) => () => {
      throw new Error(text);
    };
    transport({
      save_settings: fail('could not save the settings'),
      list_networks: fail('no adapters'),
      set_torrent_handler: fail('access denied'),
      browser_status: fail('quiet 1'),
      torrent_handler_status: fail('quiet 2'),
      tools_status: fail('quiet 3'),
    });
    open();
    await settle();
    expect(screen.getAllByText('…')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: 'Set as default' }));
    await save();
    expect(notes).toEqual(['no adapters', 'access denied', 'could not save the settings']);
    expect(closed).toBe(0);
    expect(screen.queryByRole('button', { name: /Connect to browser/ })).toBeNull();
  });

  it('installs one tool at a time, showing the bytes received', async () => {
    let finish: (v: unknown) => void = () => undefined;
    transport({ tools_install: () => new Promise((r) => (finish = r)) });
    open();
    await settle();
    const rowOf = (name: string) => screen.getByText(name, { selector: 'b' }).closest('.tool-row') as HTMLElement;
    expect(within(rowOf('ffmpeg')).getByRole('button').textContent).toBe('Update');
    fireEvent.click(within(rowOf('yt-dlp')).getByRole('button', { name: 'Download' }));
    expect(fake.callsOf('tools_install')).toEqual([{ name: 'yt-dlp' }]);
    expect(within(rowOf('yt-dlp')).getByText('…')).toBeTruthy();
    fake.emit('tools-progress', { name: 'yt-dlp', done: 1024 * 1024, total: 3 * 1024 * 1024 });
    await settle();
    expect(within(rowOf('yt-dlp')).getByText('1.00 MB / 3.00 MB')).toBeTruthy();
    for (const name of ['ffmpeg', 'deno']) expect((within(rowOf(name)).getByRole('button') as HTMLButtonElement).disabled).toBe(true);
    finish([
      { name: 'ffmpeg', path: '/usr/bin/ffmpeg', source: 'system', version: '5.1' },
      { name: 'yt-dlp', path: '/t/yt-dlp', source: 'app', version: '2025.01.01' },
      { name: 'deno', path: null, source: 'missing', version: null },
    ]);
    await settle();
    expect(within(rowOf('yt-dlp')).getByText(/2025\.01\.01 · downloaded by KOLV/)).toBeTruthy();
    expect((within(rowOf('deno')).getByRole('button') as HTMLButtonElement).disabled).toBe(false);
  });

  it('on the phone: the folder note, no desktop rows, and the mobile-data block', async () => {
    transport();
    open(settingsOf({ data_caps: { 'Mobile data': 500 } }), true);
    await settle();
    expect(screen.getByText("Files are saved in the phone's Download/KOLV folder (Files app, gallery).")).toBeTruthy();
    for (const gone of ['Default download folder', 'Closing the window keeps KOLV running in the tray', 'Find peers with DHT (needed for most magnet links)'])
      expect(screen.queryByLabelText(gone)).toBeNull();
    for (const cmd of ['browser_status', 'torrent_handler_status', 'list_networks', 'tools_status']) expect(fake.callsOf(cmd)).toEqual([]);
    expect(screen.getByText(/Mobile data used by KOLV this month: 3\.00 MB \/ 500 MB/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    await settle();
    expect(fake.callsOf('reset_network_usage')).toEqual([{ name: 'Mobile data' }]);
    expect(screen.getByText(/this month: 0 B \/ 500 MB/)).toBeTruthy();
    fireEvent.click(box('Download only over Wi-Fi (wait while on mobile data)'));
    type('Monthly mobile data limit (MB, 0 = no limit)', '-1');
    await save();
    expect(sent()[0].wifi_only).toBe(true);
    expect(sent()[0].data_caps).toEqual({ 'Mobile data': 0 });
  });
});

function mountApp() {
  const handlers = fake.handlers;
  let stored = settingsOf();
  fake.handlers = {
    ...handlers,
    list_downloads: () => [],
    get_settings: () => stored,
    take_external_requests: () => [],
    save_settings: (a) => (stored = programSave(a)),
  };
  return render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
