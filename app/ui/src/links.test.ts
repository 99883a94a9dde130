import { describe, expect, it } from 'vitest';
import torrentLinks from '../../../tests/fixtures/torrent_links.json';
import userInfo from '../../../tests/fixtures/user_info.json';
import videoSites from '../../../tests/fixtures/video_sites.json';
import webLinks from '../../../tests/fixtures/web_links.json';
import { extractUrl, isPlaylistUrl, isStreamAddress, isTorrentLink, isValidAddress, isVideoSiteUrl, linkForDisplay, webLink } from './links';

// The table the program's own suite reads: a case with "file" stands for a path where a file
// (or a folder) exists.
describe('isTorrentLink', () => {
  const dir = '/tmp/kolv-links';
  it.each(torrentLinks.cases.map((c) => [c.text.replaceAll('{dir}', dir), c] as const))('%j', (text, c) => {
    const exists = (path: string) => 'file' in c && c.file === 'file' && path === text.trim();
    expect(isTorrentLink(text, exists)).toBe(c.torrent);
  });

  it('takes a local path for a torrent file when it cannot look', () => {
    expect(isTorrentLink('/home/me/My Files/linux image.torrent')).toBe(true);
    expect(isTorrentLink('C:\\Users\\me\\a b.torrent')).toBe(true);
    expect(isTorrentLink('http://127.0.0.1/get?name=file.torrent')).toBe(false);
    expect(isTorrentLink('http://127.0.0.1/file.zip')).toBe(false);
  });
});

// The table the program's own suite reads: the program takes each text and each sent link alike.
describe('webLink', () => {
  it.each(webLinks.cases.map((c) => [c.text, c.sent] as const))('%j -> %j', (text, sent) => {
    expect(webLink(text)).toBe(sent);
  });
});

describe('isValidAddress', () => {
  it.each([
    ['http://127.0.0.1/file.zip', true],
    ['HTTPS://127.0.0.1/x', true],
    ['  https://127.0.0.1/x  ', true],
    ['https://', false],
    ['https:// x', false],
    ['https://127.0.0.1/a b.zip', true],
    ['https://my host/a.zip', false],
    ['ftp://127.0.0.1/x', false],
    ['127.0.0.1/x', false],
    ['', false],
    ['magnet:?xt=urn:btih:abc', true],
    ['/home/me/with space.torrent', true],
    ['C:\\Users\\me\\a b.torrent', true],
  ])('%j -> %s', (text, expected) => {
    expect(isValidAddress(text)).toBe(expected);
  });
});

describe('isVideoSiteUrl and isPlaylistUrl', () => {
  it.each([
    // text, video site, playlist
    ['https://www.youtube.com/watch?v=abc', true, false],
    ['https://m.youtube.com/watch?v=abc&list=PL_x-1', true, true],
    ['https://www.youtube.com/playlist?list=PLabc', true, true],
    ['https://www.youtube.com/watch?v=abc&list=', true, false],
    ['https://www.youtube.com/watch?v=abc&xlist=PL1', true, false],
    ['HTTPS://YOUTU.BE/abc', true, false],
    ['https://vimeo.com/123', true, false],
    ['https://www.facebook.com/watch/?v=1', true, false],
    ['https://fb.watch/abc/', true, false],
    ['https://x.com/someone/status/1', true, false],
    ['https://www.instagram.com/p/abc/', true, false],
    ['https://youtube.com', false, false],
    ['https://notyoutube.com/watch', false, false],
    ['https://youtube.com.evil.test/watch', false, false],
    ['http://127.0.0.1/video.mp4', false, false],
    ['youtube.com/watch?v=abc', false, false],
  ])('%j', (text, site, playlist) => {
    expect(isVideoSiteUrl(text)).toBe(site);
    expect(isPlaylistUrl(text)).toBe(playlist);
  });
});

describe('isStreamAddress', () => {
  it.each([
    ['http://127.0.0.1/live/index.m3u8', true],
    ['http://127.0.0.1/live/index.M3U8?token=1', true],
    ['http://127.0.0.1/seg.ts', true],
    ['http://127.0.0.1/seg.tsx', false],
    ['http://127.0.0.1/m3u8/file.mp4', false],
  ])('%j -> %s', (text, expected) => {
    expect(isStreamAddress(text)).toBe(expected);
  });
});

// The program's C++ suite reads the same table: one set of cases for both rules of video-site links.
describe('video-site links shared with the program', () => {
  it.each(videoSites.cases)('$url', ({ url, page }) => {
    expect(isVideoSiteUrl(url)).toBe(page);
  });
});

describe('extractUrl', () => {
  it.each([
    ['Look (https://example.org/a?b=1).', 'https://example.org/a?b=1'],
    ['HTTP://EXAMPLE.ORG/x y', 'HTTP://EXAMPLE.ORG/x'],
    ['first http://a.test/1, then http://b.test/2', 'http://a.test/1'],
    ['<http://a.test/x>', 'http://a.test/x'],
    ['"http://a.test/q"', 'http://a.test/q'],
    ["'http://a.test/s'", 'http://a.test/s'],
    ['“http://a.test/c”', 'http://a.test/c'],
    ['wow http://a.test/!?:;', 'http://a.test/'],
    ['http://a.test/(x)', 'http://a.test/(x'],
    ['ftp://a.test/f and magnet:?xt=1', null],
    ['', null],
  ])('%j → %j', (text, link) => {
    expect(extractUrl(text)).toBe(link);
  });
});

// The table the program's own suite reads: the page shows a link as the program's texts show it.
describe('linkForDisplay', () => {
  it.each(userInfo.cases.map((c) => [c.text, c.shown] as const))('%j -> %j', (text, shown) => {
    expect(linkForDisplay(text)).toBe(shown);
  });
});
