// Stored settings as the program sends them, for dialog tests: the shared test settings with
// category folders on and a folder of their own.
import { settingsOf } from '../test/fakeTransport';
import type { Settings } from '../types';

export function testSettings(overrides: Partial<Settings> = {}): Settings {
  return settingsOf({
    download_dir: '/home/me/Downloads',
    category_folders: true,
    torrent_listen: true,
    torrent_upload_kbps: 0,
    ...overrides,
  });
}
