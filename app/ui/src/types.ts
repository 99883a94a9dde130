// The program's values as the page reads them, and the shapes its modules hand each other.

/** Shows a message in the toast (every message and reported command error of the page goes here). */
export type Notify = (message: string) => void;

export type Status = 'Queued' | 'Downloading' | 'Paused' | 'Completed' | 'Failed';

export interface DownloadOptions {
  connections: number | null;
  quality: string | null;
  referer: string | null;
  cookie: string | null;
  user_agent: string | null;
  headers: [string, string][];
  files: number[] | null;
  subtitles: string | null;
  thumb_file: boolean | null;
  thumb_embed: boolean | null;
  force_site: boolean;
}

export interface DownloadRecord {
  id: number;
  url: string;
  dir: string;
  file_name: string | null;
  final_path: string | null;
  size: number | null;
  downloaded: number;
  status: Status | string;
  error: string | null;
  category: string;
  added_at: number;
  finished_at: number | null;
  options?: Partial<DownloadOptions>;
  speed: number | null;
  connections: number;
  stage: string;
  parts_done: number;
  parts_total: number;
  segments: [number, number, number][];
  networks: [string, number][];
  note: string | null;
}

/**
 * A "downloads" event: the whole list (the first one, and whenever a download comes or goes), or
 * only the rows that changed since the event before.
 */
export type DownloadsPayload = DownloadRecord[] | { changed: DownloadRecord[] };

export interface Schedule {
  enabled: boolean;
  start: string;
  stop: string;
  days: number[];
}

export interface Settings {
  download_dir: string;
  category_folders: boolean;
  max_concurrent: number;
  connections: number;
  speed_limit_kbps: number;
  convert_to_mp4: boolean;
  keep_ts: boolean;
  language?: string;
  theme?: string;
  minimize_to_tray: boolean;
  browser_confirm: boolean;
  torrent_dht: boolean;
  torrent_listen: boolean;
  torrent_seed_ratio: number;
  torrent_upload_kbps: number;
  auto_update_tools: boolean;
  subtitle_langs: string;
  thumb_file: boolean;
  thumb_embed: boolean;
  multi_network: boolean;
  networks: string[];
  data_caps: Record<string, number>;
  schedule: Schedule;
  when_done: string;
  wifi_only: boolean;
}

export interface ExternalRequest {
  url: string;
  referer: string | null;
  cookie: string | null;
  user_agent: string | null;
  file_name: string | null;
  quality: string | null;
  source: string | null;
  force_site: boolean;
  cookies_txt: string | null;
}

/** What the Add dialog opens for: a bare address, or a request handed over from outside. */
export type AddRequest = { url: string } & Partial<Omit<ExternalRequest, 'url'>>;

export interface UpdateInfo {
  version: string;
  size: number;
}

export interface Progress {
  done: number;
  total: number | null;
}

export interface PickRequest {
  kind: 'file' | 'folder';
  title: string | null;
  start: string | null;
  filters: { name: string; extensions: string[] }[];
}

export const CATEGORIES = ['video', 'music', 'compressed', 'documents', 'programs', 'images', 'torrent', 'other'] as const;
