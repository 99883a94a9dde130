// Link tests shared by the Add dialog and the phone layout.

// The page cannot look at the disk: any text that is no address ("scheme://") may be a local file,
// and the program checks the file when the link is added.
const mayBeLocalFile = (path: string) => !/^[a-z][a-z0-9+.-]*:\/\//i.test(path);

/**
 * A magnet link ("magnet:?"), an http(s) link whose path ends ".torrent", or the path of an existing
 * local `.torrent` file (`fileExists` decides; by default every text that is no address may be one).
 */
export function isTorrentLink(text: string, fileExists: (path: string) => boolean = mayBeLocalFile): boolean {
  const t = text.trim();
  const l = t.toLowerCase();
  if (l.startsWith('magnet:?')) return true;
  const cut = l.search(/[?#]/);
  const path = cut < 0 ? l : l.slice(0, cut);
  if ((l.startsWith('http://') || l.startsWith('https://')) && path.endsWith('.torrent')) return true;
  // Otherwise only a local file counts (for a web link: one whose query ends so).
  return l.length >= 8 && l.endsWith('.torrent') && fileExists(t);
}

/** An http or https address with no white space in it. Magnet links do not count. */
export function isHttpLink(text: string): boolean {
  return /^https?:\/\/\S+$/i.test(text.trim());
}

// The scheme, the host (up to the first "/", "?" or "#") and the rest of a web link.
const WEB_PARTS = /^(https?:\/\/)([^/?#]*)([\s\S]*)$/i;

/**
 * A typed or pasted http(s) link as a browser sends it: the blanks after the host become "%20" (a
 * file name with a space, in any script). Null for anything else, and for a link with a blank in
 * its host or other white space (a tab, a line break) inside, which no browser takes either.
 */
export function webLink(text: string): string | null {
  const m = WEB_PARTS.exec(text.trim());
  if (!m || /\s/.test(m[2]) || /[^\S ]/.test(m[3])) return null;
  const link = m[1] + m[2] + m[3].replace(/ /g, '%20');
  return isHttpLink(link) ? link : null;
}

/** What the Add dialog accepts as an address: an http(s) link or a torrent link. */
export function isValidAddress(text: string): boolean {
  return webLink(text) !== null || isTorrentLink(text);
}

// The page's own short list of video sites; the program's list of sites it hands to yt-dlp is longer.
const VIDEO_SITE_DOMAINS = [
  'youtube.com',
  'youtu.be',
  'vimeo.com',
  'dailymotion.com',
  'facebook.com',
  'fb.watch',
  'tiktok.com',
  'twitter.com',
  'x.com',
  'instagram.com',
];

const VIDEO_SITE = new RegExp(
  `^https?://(?:[a-z0-9_-]+\\.)*(?:${VIDEO_SITE_DOMAINS.map((d) => d.replace(/\./g, '\\.')).join('|')})/`,
  'i',
);

/** A page on one of the known video sites (the host's labels, then the domain, then "/"). */
export function isVideoSiteUrl(text: string): boolean {
  return VIDEO_SITE.test(text.trim());
}

/** A video-site page that names a playlist with a non-empty `list=` parameter. */
export function isPlaylistUrl(text: string): boolean {
  return isVideoSiteUrl(text) && /[?&]list=[a-z0-9_-]/i.test(text);
}

/** A stream address whose quality can be chosen: ".m3u8" or ".ts" at the end or right before "?". */
export function isStreamAddress(text: string): boolean {
  return /\.(?:m3u8|ts)(?:\?|$)/i.test(text.trim());
}

// A link runs until white space, an angle bracket or a quote (straight or curly double).
const LINK_RUN = /https?:\/\/[^\s<>"'\u201c\u201d]*/i;

/**
 * The first web link in a shared or copied text, without the sentence marks that follow it
 * (a link in parentheses at the end of a sentence keeps neither the ")" nor the "."); null when
 * the text holds none.
 */
export function extractUrl(text: string): string | null {
  const m = LINK_RUN.exec(text);
  if (!m) return null;
  const link = m[0].replace(/[).,!?:;]+$/, '');
  return link;
}

/**
 * A link as the page shows it: a password in it ("http://user:secret@host/…") is left out, and so is
 * the "@" when no user name stays before it. Everything else is shown as the download keeps it.
 */
export function linkForDisplay(url: string): string {
  const head = /^([a-z][a-z0-9+.-]*:\/\/)([^/?#]*)/i.exec(url);
  if (!head) return url;
  const authority = head[2];
  // The host follows the last "@": a password may hold one of its own.
  const at = authority.lastIndexOf('@');
  const colon = authority.indexOf(':');
  if (at < 0 || colon < 0 || colon > at) return url;
  const user = authority.slice(0, colon);
  return head[1] + (user === '' ? '' : `${user}@`) + authority.slice(at + 1) + url.slice(head[0].length);
}
