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

// Bytes that end a link in a text: a blank or a control character.
const isBlankOrControl = (c: number) => c <= 0x20 || c === 0x7f;
const isAlpha = (c: number) => (c >= 0x61 && c <= 0x7a) || (c >= 0x41 && c <= 0x5a);
const isSchemeChar = (c: number) => isAlpha(c) || (c >= 0x30 && c <= 0x39) || c === 0x2b || c === 0x2d || c === 0x2e;
const SLASH = 0x2f;
const BACKSLASH = 0x5c;
const COLON = 0x3a;
// The part of a link before its path ends where its path, query or fragment begins, or the link does.
const endsAuthority = (c: number) => isBlankOrControl(c) || c === SLASH || c === 0x3f || c === 0x23;
const endsRest = (c: number) => c === 0x3f || c === 0x23 || isBlankOrControl(c);

// Whether a link may begin at `i`: a scheme's first letter, or the "//" of a link without scheme,
// each at the start of a word.
function linkMayStart(text: string, i: number): boolean {
  const before = i === 0 ? 0x20 : text.charCodeAt(i - 1);
  if (isAlpha(text.charCodeAt(i))) return !isSchemeChar(before);
  return text.startsWith('//', i) && !isSchemeChar(before) && before !== SLASH && before !== BACKSLASH && before !== COLON;
}

interface Found {
  from: number; // -1 before the first search
  at: number;
}

interface FoundLink {
  authority: number; // the first character after the scheme and its slashes
  userInfoEnd: number | null; // the character after the "@" that ends its user info
  rest: number; // where its query or fragment begins, else its end
  end: number; // the first blank or control character after it
}

// Finds the links of a text and the user info in them. A search that starts inside the range an
// earlier one crossed ends where that one did, so a long text costs one pass.
class LinkScanner {
  private authorities: Found = { from: -1, at: 0 };
  private ends: Found = { from: -1, at: 0 };
  private rests: Found = { from: -1, at: 0 };
  private lastAt = -1; // the last "@" of the authority last scanned

  constructor(private readonly text: string) {}

  private next(found: Found, from: number, pick: (c: number) => boolean): number {
    if (found.from >= 0 && from >= found.from && from <= found.at) return found.at;
    found.from = from;
    found.at = from;
    while (found.at < this.text.length && !pick(this.text.charCodeAt(found.at))) ++found.at;
    return found.at;
  }

  private scanAuthority(from: number): number {
    const a = this.authorities;
    const known = a.from >= 0 && from >= a.from && from <= a.at;
    const end = this.next(a, from, endsAuthority);
    if (!known) {
      const at = end > from ? this.text.lastIndexOf('@', end - 1) : -1;
      this.lastAt = at >= from ? at : -1;
    }
    return end;
  }

  linkAt(start: number): FoundLink | null {
    const text = this.text;
    let p = start;
    let scheme: string | null = null;
    if (isAlpha(text.charCodeAt(p))) {
      while (p < text.length && isSchemeChar(text.charCodeAt(p))) ++p;
      if (p >= text.length || text.charCodeAt(p) !== COLON) return null;
      scheme = text.slice(start, p).toLowerCase();
      ++p;
    }
    let authority = p;
    while (authority < text.length && (text.charCodeAt(authority) === SLASH || text.charCodeAt(authority) === BACKSLASH))
      ++authority;
    const slashes = authority - p;
    const authorityEnd = this.scanAuthority(authority);
    const link: FoundLink = {
      authority,
      userInfoEnd: null,
      end: this.next(this.ends, start, isBlankOrControl),
      rest: this.next(this.rests, authorityEnd, endsRest),
    };
    // The host follows the last "@": a password may hold one of its own.
    if (this.lastAt < authority) return link;
    if (
      scheme === null ||
      slashes >= 2 ||
      text.slice(authority, this.lastAt).includes(':') ||
      (slashes === 1 && text.charCodeAt(p) === SLASH && scheme !== 'file')
    )
      link.userInfoEnd = this.lastAt + 1;
    return link;
  }
}

/**
 * A link, or a text holding links, as the page shows it: every link loses the user name and
 * password before its host, wherever libcurl would read them ("http://u:p@h", "http:/u:p@h",
 * "http:///u:p@h", "//u:p@h") and wherever a "scheme:user:password@" stands; the program's texts
 * lose them by the same rule. A query or fragment is the link's own text and stays, and so does
 * everything else.
 */
export function linkForDisplay(text: string): string {
  const scanner = new LinkScanner(text);
  let out = '';
  let copied = 0;
  let quietFrom = Infinity;
  let quietEnd = 0;
  for (let i = 0; i < text.length; ++i) {
    if (i >= quietFrom && i < quietEnd) continue;
    if (!linkMayStart(text, i)) continue;
    const link = scanner.linkAt(i);
    if (!link) continue;
    if (link.rest < link.end) {
      quietFrom = link.rest;
      quietEnd = link.end;
    }
    if (link.userInfoEnd === null) continue;
    out += text.slice(copied, link.authority);
    copied = link.userInfoEnd;
    i = copied - 1;
  }
  return copied === 0 ? text : out + text.slice(copied);
}
