// The page suites' one transport: answers commands from a table of handlers (a command without one
// fails as the program fails an unknown name), records every call, and lets a test push events and
// choose what the pickers return. Beside it, the stored settings and download rows tests start from.
import type { Transport } from '../api';
import type { DownloadRecord, PickRequest, Settings } from '../types';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeTransport extends Transport {
  calls: { cmd: string; args: Record<string, unknown> }[];
  picks: PickRequest[];
  handlers: Record<string, Handler>;
  pickAnswers: (string | null)[];
  /** What reading the clipboard gives (empty unless a test sets it). */
  clipboard: () => Promise<string>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(cmd: string): Record<string, unknown>[];
}

/** A handler table entry that never answers: for requests a test wants kept in flight. */
export const never: Handler = () => new Promise(() => undefined);

/** Holds an answer back until the test lets it go. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function fakeTransport(handlers: Record<string, Handler> = {}): FakeTransport {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const fake: FakeTransport = {
    calls: [],
    picks: [],
    handlers,
    pickAnswers: [],
    clipboard: async () => '',
    clipboardText() {
      return fake.clipboard();
    },
    async call(cmd, args) {
      fake.calls.push({ cmd, args });
      const handler = fake.handlers[cmd];
      if (!handler) throw new Error(`Command ${cmd} not found`);
      return await handler(args);
    },
    async pick(request) {
      fake.picks.push(request);
      return fake.pickAnswers.length > 0 ? fake.pickAnswers.shift()! : null;
    },
    on(event, callback) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(callback);
      return () => {
        listeners.get(event)?.delete(callback);
      };
    },
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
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
