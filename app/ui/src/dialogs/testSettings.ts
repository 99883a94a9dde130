// Stored settings as the program sends them, for dialog tests.
import type { Settings } from '../types';

export function testSettings(overrides: Partial<Settings> = {}): Settings {
  return {
    download_dir: '/home/me/Downloads',
    category_folders: true,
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
    torrent_listen: true,
    torrent_seed_ratio: 0,
    torrent_upload_kbps: 0,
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
    ...overrides,
  };
}
