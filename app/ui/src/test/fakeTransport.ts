// A transport that answers commands from a table of handlers and lets a test push events.
import type { Transport } from '../api';
import type { DownloadRecord, Settings } from '../types';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeTransport extends Transport {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

/** Commands without a handler answer null; a handler that throws makes the command fail with its message. */
export function fakeTransport(handlers: Record<string, Handler> = {}): FakeTransport {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const fake: FakeTransport = {
    calls: [],
    handlers,
    call(cmd, args) {
      fake.calls.push({ cmd, args });
      const handler = fake.handlers[cmd];
      try {
        return Promise.resolve(handler ? handler(args) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    pick() {
      return Promise.resolve(null);
    },
    on(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(callback);
      return () => listeners.get(event)?.delete(callback);
    },
    emit(event, payload) {
      for (const cb of [...(listeners.get(event) ?? [])]) cb(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
  return fake;
}

export function settingsOf(over: Partial<Settings> = {}): Settings {
  return {
    download_dir: '/home/u/Downloads',
    category_folders: false,
    max_concurrent: 3,
    connections: 8,
    speed_limit_kbps: 0,
    convert_to_mp4: true,
    keep_ts: false,
    language: 'en',
    theme: 'system',
    minimize_to_tray: true,
    browser_confirm: true,
    torrent_dht: true,
    torrent_listen: false,
    torrent_seed_ratio: 0,
    torrent_upload_kbps: 100,
    auto_update_tools: true,
    subtitle_langs: '',
    thumb_file: false,
    thumb_embed: true,
    multi_network: false,
    networks: [],
    data_caps: {},
    schedule: { enabled: false, start: '02:00', stop: '08:00', days: [] },
    when_done: 'none',
    wifi_only: false,
    ...over,
  };
}

export function record(id: number, over: Partial<DownloadRecord> = {}): DownloadRecord {
  return {
    id,
    url: `http://127.0.0.1/file${id}.bin`,
    dir: '/home/u/Downloads',
    file_name: `file${id}.bin`,
    final_path: null,
    size: 1000,
    downloaded: 0,
    status: 'Queued',
    error: null,
    category: 'other',
    added_at: 1700000000 + id,
    finished_at: null,
    speed: 0,
    connections: 0,
    stage: 'Probing',
    parts_done: 0,
    parts_total: 0,
    segments: [],
    networks: [],
    note: null,
    ...over,
  };
}
