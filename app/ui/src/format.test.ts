import { describe, expect, it } from 'vitest';
import { etaOf, formatDuration, formatSize, formatSpeed, noticeText, percentText, progressOf, statusText, toastText, wholePercent, type Measured } from './format';
import { makeTranslator } from './i18n';

const en = makeTranslator('en');

describe('formatSize', () => {
  it.each([
    [undefined, '—'],
    [null, '—'],
    [NaN, '—'],
    [Infinity, '—'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [10240, '10.0 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [100 * 1024 * 1024, '100 MB'],
    [1.005 * 1024, '1.01 KB'],
    [5 * 1024 ** 3, '5.00 GB'],
    [2048 * 1024 ** 4, '2048 TB'],
    [-2048, '-2048 B'],
  ])('%s bytes → %s', (bytes, text) => {
    expect(formatSize(bytes as number)).toBe(text);
  });

  it('writes speeds with /s', () => {
    expect(formatSpeed(1536)).toBe('1.50 KB/s');
  });
});

describe('formatDuration', () => {
  it.each([
    [undefined, '—'],
    [NaN, '—'],
    [-1, '—'],
    [Infinity, '—'],
    [0, '0:00'],
    [59.4, '0:59'],
    [59.5, '1:00'],
    [3599.6, '1:00:00'],
    [3725, '1:02:05'],
    [36000, '10:00:00'],
  ])('%s s → %s', (seconds, text) => {
    expect(formatDuration(seconds as number)).toBe(text);
  });
});

describe('wholePercent', () => {
  it.each([
    [0, 0],
    [0.29, 29],
    [0.57, 57],
    [0.999, 99],
    [456 / 1000, 45],
    [1, 100],
  ])('%s → %s', (fraction, percent) => {
    expect(wholePercent(fraction)).toBe(percent);
  });
});

describe('progressOf and etaOf', () => {
  const cases: [string, Measured, number | null, number | null][] = [
    ['completed counts as whole', { status: 'Completed', size: null, downloaded: 5 }, 1, null],
    ['size known', { status: 'Downloading', size: 1000, downloaded: 250, speed: 50 }, 0.25, 15],
    ['more than the size', { status: 'Downloading', size: 1000, downloaded: 1500, speed: 10 }, 1, -50],
    ['parts only', { status: 'Downloading', size: null, downloaded: 300, parts_done: 3, parts_total: 10, speed: 100 }, 0.3, 7],
    ['parts but none finished', { status: 'Downloading', size: 0, downloaded: 300, parts_done: 0, parts_total: 10, speed: 100 }, 0, null],
    ['nothing known', { status: 'Downloading', size: null, downloaded: 300, speed: 100 }, null, null],
    ['no speed', { status: 'Downloading', size: 1000, downloaded: 0, speed: 0 }, 0, null],
    ['null speed', { status: 'Downloading', size: 1000, downloaded: 0, speed: null }, 0, null],
    ['paused', { status: 'Paused', size: 1000, downloaded: 500, speed: 100 }, 0.5, null],
  ];
  it.each(cases)('%s', (_name, d, progress, eta) => {
    expect(progressOf(d)).toBe(progress);
    expect(etaOf(d)).toBe(eta);
  });
});

describe('statusText', () => {
  it.each([
    [{ status: 'Downloading', note: 'installing_tools', stage: 'Merging' }, 'Getting helper programs (first time only)…'],
    [{ status: 'Downloading', note: 'no_peers' }, 'No peers found - your internet provider may be blocking torrents'],
    [{ status: 'Downloading', note: 'odd_note' }, 'odd_note'],
    [{ status: 'Downloading', stage: 'Probing' }, 'Connecting…'],
    [{ status: 'Downloading', stage: 'Merging' }, 'Joining parts…'],
    [{ status: 'Downloading', stage: 'Converting' }, 'Converting to MP4…'],
    [{ status: 'Downloading', stage: 'Done' }, 'Downloading'],
    [{ status: 'Downloading', stage: 'Downloading' }, 'Downloading'],
    [{ status: 'Paused', note: 'no_peers', stage: 'Merging' }, 'Paused'],
    [{ status: 'Completed' }, 'Completed'],
    [{ status: 'Failed' }, 'Failed'],
    [{ status: 'Queued' }, 'Queued'],
  ])('%o → %s', (d, text) => {
    expect(statusText(d as Measured, en)).toBe(text);
  });
});

describe('notices', () => {
  it.each([
    ['schedule_start', 'Scheduler: downloads started'],
    ['schedule_stop', 'Scheduler: downloads paused'],
    ['when_done:shutdown', 'All downloads finished'],
    ['when_done:', 'All downloads finished'],
    ['data_limit:Wi-Fi, Ethernet', 'Monthly data limit reached: Wi-Fi, Ethernet'],
    ['data_limit:Wi-Fi:extra', 'Monthly data limit reached: Wi-Fi'],
    ['data_limit:', 'Monthly data limit reached'],
    ['data_limit', 'Monthly data limit reached'],
    ['net_ok', 'Connected - waiting downloads start again'],
    ['settings_damaged', 'Settings file was damaged - defaults restored, the old file kept as settings.json.damaged'],
    ['settings_damaged:settings.json (2).damaged', 'Settings file was damaged - defaults restored, the old file kept as settings.json (2).damaged'],
    ['list_unsaved', 'The download list cannot be saved (is the disk full?) - trying again'],
    ['list_saved', 'The download list is saved again'],
    ['files_kept:old.bin', 'Not deleted: old.bin - it may not be the downloaded file'],
    ['files_kept:a:b.bin (+2)', 'Not deleted: a:b.bin (+2) - it may not be the downloaded file'],
    ['files_unreachable:big.bin (+1)', 'Not deleted: big.bin (+1) - its drive or folder is not there'],
    ['files_unwritable:done.bin', 'Not deleted: done.bin - its drive or folder cannot be written (read-only or full?)'],
    ['files_unrecorded:done.bin', 'Not deleted: done.bin - the download list cannot be saved (is the disk full?)'],
    ['not_removed:gone.bin (+1)', 'Not removed: gone.bin (+1) - the download list cannot be saved (is the disk full?)'],
    ['abc', 'n_abc'],
  ])('%s → %s', (notice, text) => {
    expect(noticeText(notice, en)).toBe(text);
  });

  it('shows phone error codes as their sentences', () => {
    expect(toastText('open failed: no_app', en)).toBe('No app on this phone can open this file.');
    expect(toastText('not_on_phone_yet and no_app', en)).toBe('Torrents are not in the phone app yet - coming soon.');
    expect(toastText('disk full', en)).toBe('disk full');
  });
});

describe('figures in the language of the page', () => {
  const bengali = makeTranslator('bn');
  const english = makeTranslator('en');
  it.each([
    ['formatSize', () => formatSize(1536, bengali), '১.৫০ KB'],
    ['formatSpeed', () => formatSpeed(10240, bengali), '১০.০ KB/s'],
    ['formatDuration', () => formatDuration(3725, bengali), '১:০২:০৫'],
    ['percentText', () => percentText(0.299, 1, bengali), '২৯.৯%'],
    ['formatSize, English', () => formatSize(1536, english), '1.50 KB'],
    ['formatDuration, English', () => formatDuration(59.4, english), '0:59'],
    ['formatSize with no language', () => formatSize(1536), '1.50 KB'],
    ['formatSize of nothing', () => formatSize(null, bengali), '—'],
  ])('%s', (_name, run, expected) => {
    expect(run()).toBe(expected);
  });
});
