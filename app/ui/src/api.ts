// The page's only way to the program: one method per command or event, over one of two transports.
import type { DownloadOptions, DownloadRecord, DownloadsPayload, ExternalRequest, PickRequest, Progress, Settings, UpdateInfo } from './types';

export type Unsubscribe = () => void;

export interface Transport {
  /** Runs a command; resolves with its value or rejects with an Error carrying the program's text. */
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Opens the native picker; resolves with the chosen path or null. */
  pick(request: PickRequest): Promise<string | null>;
  /** The clipboard's text, whatever form its owner offers it in; empty when it holds none. */
  clipboardText(): Promise<string>;
  /** Subscribes to an event; the returned function undoes it. */
  on(event: string, callback: (payload: unknown) => void): Unsubscribe;
}

type Listeners = Map<string, Set<(payload: unknown) => void>>;

function emit(listeners: Listeners, event: string, payload: unknown): void {
  for (const callback of [...(listeners.get(event) ?? [])]) {
    try {
      callback(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

function addListener(listeners: Listeners, event: string, callback: (payload: unknown) => void): Unsubscribe {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(callback);
  return () => {
    listeners.get(event)?.delete(callback);
  };
}

interface MessageHandler {
  postMessage(text: string): void;
}

interface KolvWindow {
  webkit?: { messageHandlers?: { kolv?: MessageHandler } };
  __kolvReceive?: (text: string) => void;
}

/** The web view's bridge: messages out through the script handler, answers and events in through `__kolvReceive`. */
export function windowTransport(win: Window = window): Transport {
  const w = win as unknown as KolvWindow;
  const handler = w.webkit!.messageHandlers!.kolv!;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  const listeners: Listeners = new Map();
  let nextId = 1;

  w.__kolvReceive = (text: string) => {
    let msg: { type?: string; id?: number; ok?: boolean; value?: unknown; error?: unknown; event?: string; payload?: unknown };
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg.type === 'answer' && typeof msg.id === 'number') {
      const waiter = pending.get(msg.id);
      if (!waiter) return;
      pending.delete(msg.id);
      if (msg.ok) waiter.resolve(msg.value ?? null);
      else waiter.reject(new Error(String(msg.error ?? '')));
    } else if (msg.type === 'event' && typeof msg.event === 'string') {
      emit(listeners, msg.event, msg.payload ?? null);
    }
  };

  function send(body: Record<string, unknown>): Promise<unknown> {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify({ id, ...body }));
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  return {
    call: (cmd, args) => send({ cmd, args }),
    pick: (request) => send({ pick: request }) as Promise<string | null>,
    // The program reads it: the web view's own read takes only the one form browsers offer, and
    // gets nothing from a terminal or most other programs.
    clipboardText: () => send({ clipboard: 'text' }).then((v) => (typeof v === 'string' ? v : '')),
    on: (event, callback) => addListener(listeners, event, callback),
  };
}

/** The test harness's bridge: commands as POSTs, events as one server-sent stream, relative to the page. */
export function httpTransport(base: string = document.baseURI): Transport {
  const listeners: Listeners = new Map();
  let source: EventSource | null = null;
  const wired = new Set<string>();

  function wire(event: string): void {
    if (!source) source = new EventSource(new URL('api/events', base).toString());
    if (wired.has(event)) return;
    wired.add(event);
    source.addEventListener(event, (e) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse((e as MessageEvent<string>).data);
      } catch {
        return;
      }
      emit(listeners, event, payload);
    });
  }

  async function post(path: string, body: unknown): Promise<unknown> {
    const response = await fetch(new URL(path, base).toString(), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const answer = (await response.json()) as { ok?: boolean; value?: unknown; error?: unknown };
    if (answer.ok) return answer.value ?? null;
    throw new Error(String(answer.error ?? `HTTP ${response.status}`));
  }

  return {
    call: (cmd, args) => post(`api/cmd/${encodeURIComponent(cmd)}`, args),
    pick: (request) => post('api/pick', request) as Promise<string | null>,
    // In a browser the page's clipboard is the browser's own.
    clipboardText: async () => {
      const text = await navigator.clipboard.readText();
      return typeof text === 'string' ? text : '';
    },
    on: (event, callback) => {
      wire(event);
      return addListener(listeners, event, callback);
    },
  };
}

/** The transport the page runs on: the web view's bridge when present, else the harness's HTTP. */
export function defaultTransport(win: Window = window): Transport {
  const w = win as unknown as KolvWindow;
  return w.webkit?.messageHandlers?.kolv ? windowTransport(win) : httpTransport(win.document.baseURI);
}

export type ProgressPayload = Progress;

/** Builds the page's `api` on a transport. */
export function makeApi(transport: Transport) {
  const call = <T>(cmd: string, args: Record<string, unknown> = {}) => transport.call(cmd, args) as Promise<T>;
  const on = <T>(event: string) => (callback: (payload: T) => void) => transport.on(event, callback as (p: unknown) => void);
  return {
    call,
    pick: (request: PickRequest) => transport.pick(request),
    clipboardText: () => transport.clipboardText(),
    list: () => call<DownloadRecord[]>('list_downloads'),
    add: (
      url: string,
      dir: string | null,
      fileName: string | null,
      options: DownloadOptions | Partial<DownloadOptions>,
      start = true,
      cookies: string | null = null,
    ) => call<number>('add_download', { url, dir, fileName, options, start, cookies }),
    pause: (ids: number[]) => call<void>('pause_downloads', { ids }),
    resume: (ids: number[]) => call<void>('resume_downloads', { ids }),
    pauseAll: () => call<void>('pause_all'),
    resumeAll: () => call<void>('resume_all'),
    remove: (ids: number[], deleteFile: boolean) => call<void>('remove_downloads', { ids, deleteFile }),
    getSettings: () => call<Settings>('get_settings'),
    saveSettings: (settings: Settings) => call<Settings>('save_settings', { settings }),
    openFile: (id: number) => call<void>('open_file', { id }),
    openFolder: (id: number) => call<void>('open_folder', { id }),
    shareFile: (id: number) => call<void>('share_file', { id }),
    setSystemBars: (dark: boolean) => call<void>('set_system_bars', { dark }),
    takeShared: () => call<string[]>('take_shared'),
    readClipboard: () => call<string>('read_clipboard'),
    mobileDataUsed: () => call<number>('mobile_data_used'),
    takeExternal: () => call<ExternalRequest[]>('take_external_requests'),
    browserStatus: () => call<unknown>('browser_status'),
    openExtensionFolder: (kind: 'chromium' | 'firefox') => call<void>('open_extension_folder', { kind }),
    openBrowserExtensions: (id: string) => call<void>('open_browser_extensions', { id }),
    torrentFiles: (url: string) => call<unknown>('torrent_files', { url }),
    torrentHandlerStatus: () => call<unknown>('torrent_handler_status'),
    setTorrentHandler: (enable: boolean) => call<unknown>('set_torrent_handler', { enable }),
    openDefaultApps: () => call<void>('open_default_apps'),
    toolsStatus: () => call<unknown[]>('tools_status'),
    toolsInstall: (name: string) => call<unknown[]>('tools_install', { name }),
    sitePlaylist: (url: string) => call<unknown>('site_playlist', { url }),
    siteInfo: (url: string) => call<unknown>('site_info', { url }),
    listNetworks: () => call<unknown[]>('list_networks'),
    resetNetworkUsage: (name: string) => call<unknown[]>('reset_network_usage', { name }),
    appVersion: () => call<string>('app_version'),
    updateStatus: () => call<UpdateInfo | null>('update_status'),
    updateCheckNow: () => call<UpdateInfo | null>('update_check_now'),
    updateInstall: () => call<void>('update_install'),
    onList: on<DownloadsPayload>('downloads'),
    onExternal: on<unknown>('external-add'),
    onNotice: on<string>('notice'),
    onToolsProgress: on<ProgressPayload>('tools-progress'),
    onUpdate: on<UpdateInfo | null>('update'),
    onUpdateProgress: on<ProgressPayload>('update-progress'),
  };
}

export type Api = ReturnType<typeof makeApi>;

let transport: Transport | null = null;

function currentTransport(): Transport {
  if (!transport) transport = defaultTransport();
  return transport;
}

/** Replaces the transport under `api` (tests run the page over a fake one); null returns to the default. */
export function setTransport(next: Transport | null): void {
  transport = next;
}

/** The page-wide command bridge; its transport is chosen on first use. */
export const api: Api = makeApi({
  call: (cmd, args) => currentTransport().call(cmd, args),
  pick: (request) => currentTransport().pick(request),
  clipboardText: () => currentTransport().clipboardText(),
  on: (event, callback) => currentTransport().on(event, callback),
});
