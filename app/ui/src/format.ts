// Display rules shared by every view of the page.
import { fill, localDigits, type Translate } from './i18n';

export interface Measured {
  status: string;
  size?: number | null;
  downloaded?: number | null;
  speed?: number | null;
  parts_done?: number | null;
  parts_total?: number | null;
  stage?: string | null;
  note?: string | null;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Each figure below is written in the digits of the translator's language when one is given.

/** A byte count as "1.50 KB"; "—" when there is no finite number. */
export function formatSize(bytes: number | null | undefined, t?: Translate): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—';
  let value = bytes;
  let unit = 0;
  // The unit changes on the raw value, before rounding: 1048575 B is "1024 KB", not "1.00 MB".
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  let decimals = 0;
  if (unit > 0) decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return inDigits(`${roundTo(value, decimals)} ${UNITS[unit]}`, t);
}

function roundTo(value: number, decimals: number): string {
  // toFixed alone rounds 1.005 down through binary representation; nudging by a tiny relative
  // amount gives the nearest as a person would count it.
  const scale = 10 ** decimals;
  const rounded = Math.round(value * scale * (1 + Number.EPSILON)) / scale;
  return rounded.toFixed(decimals);
}

/** A speed in bytes per second as "1.50 KB/s". */
export function formatSpeed(bytesPerSecond: number | null | undefined, t?: Translate): string {
  return `${formatSize(bytesPerSecond, t)}/s`;
}

/** Seconds as "m:ss" or "h:mm:ss"; "—" when missing, not finite or negative. */
export function formatDuration(seconds: number | null | undefined, t?: Translate): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '—';
  const whole = Math.floor(seconds + 0.5);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return inDigits(h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`, t);
}

/** The fraction done (0..1), or null when it cannot be told. */
export function progressOf(d: Measured): number | null {
  if (d.status === 'Completed') return 1;
  const size = d.size ?? 0;
  if (size > 0) return Math.min(1, (d.downloaded ?? 0) / size);
  const total = d.parts_total ?? 0;
  if (total > 0) return (d.parts_done ?? 0) / total;
  return null;
}

/**
 * The percent of a fraction, rounded down to `decimals` places: every view of a download (its
 * row, its ring, its card) shows the same figure, and none shows 100 before the end.
 */
export function percentDown(fraction: number, decimals = 0): number {
  const scale = 10 ** decimals;
  // fraction × 100 can land a hair below a whole number (0.29 × 100 = 28.999…), which would show one
  // step too few; the product is settled to a millionth before it is rounded down.
  return Math.floor(Math.round(fraction * 100 * scale * 1e6) / 1e6) / scale;
}

/** The whole percent of a fraction, rounded down. */
export function wholePercent(fraction: number): number {
  return percentDown(fraction, 0);
}

/** A fraction as the percent text of the views, "29.9%" with one decimal: rounded down. */
export function percentText(fraction: number, decimals = 0, t?: Translate): string {
  return inDigits(`${percentDown(fraction, decimals).toFixed(decimals)}%`, t);
}

function inDigits(text: string, t: Translate | undefined): string {
  return t ? localDigits(text, t) : text;
}

/** Seconds left of a running download, or null. */
export function etaOf(d: Measured): number | null {
  const speed = d.speed ?? 0;
  if (d.status !== 'Downloading' || !(speed > 0)) return null;
  const size = d.size ?? 0;
  const downloaded = d.downloaded ?? 0;
  if (size) return (size - downloaded) / speed;
  const total = d.parts_total ?? 0;
  const done = d.parts_done ?? 0;
  if (total > 0 && done > 0) return ((total - done) * (downloaded / done)) / speed;
  return null;
}

/** The status cell's text: the job's note or stage while it runs, else the status. */
export function statusText(d: Measured, t: Translate): string {
  if (d.status === 'Downloading') {
    if (d.note) return t(d.note);
    if (d.stage && d.stage !== 'Downloading' && d.stage !== 'Done') return t(d.stage);
  }
  return t(d.status);
}

/** The toast text of a "notice" payload such as "data_limit:Wi-Fi, Ethernet". */
export function noticeText(notice: string, t: Translate): string {
  const first = notice.indexOf(':');
  const code = first < 0 ? notice : notice.slice(0, first);
  let detail = '';
  if (first >= 0) {
    const rest = notice.slice(first + 1);
    const second = rest.indexOf(':');
    detail = second < 0 ? rest : rest.slice(0, second);
  }
  let text = t(`n_${code}`);
  if (code === 'data_limit' && detail !== '') text += `: ${detail}`;
  // The name the damaged settings were kept under.
  if (code === 'settings_damaged') text = fill(text, 'name', detail !== '' ? detail : 'settings.json.damaged');
  // The file left on disk, or the download left listed; its name may hold colons of its own.
  if (['files_kept', 'files_unreachable', 'files_unwritable', 'files_unrecorded', 'not_removed'].includes(code))
    text = fill(text, 'name', first >= 0 ? notice.slice(first + 1) : '');
  return text;
}

/** The text a toast shows for a message: the phone's two error codes become their sentences. */
export function toastText(message: string, t: Translate): string {
  if (message.includes('not_on_phone_yet')) return t('not_on_phone_yet');
  if (message.includes('no_app')) return t('no_app');
  return message;
}

/** The program's codes for a folder that cannot take a new download. */
const FOLDER_CODES = ['folder_is_file', 'folder_not_creatable', 'folder_not_writable'];

/**
 * The words for an add refused over its folder ("folder_is_file: /home/me/notes.txt"): the code's
 * text in the page's language, then the folder and any reason as the program gave them; null for
 * any other failure.
 */
export function folderErrorText(message: string, t: Translate): string | null {
  const colon = message.indexOf(': ');
  const code = colon < 0 ? message : message.slice(0, colon);
  if (!FOLDER_CODES.includes(code)) return null;
  return colon < 0 ? t(code) : `${t(code)}: ${message.slice(colon + 2)}`;
}

/** The plain text of a failed command, exactly as the program sent it. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
