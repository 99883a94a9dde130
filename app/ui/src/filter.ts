// Which downloads the table shows.
import type { DownloadRecord } from './types';

/** Everything, finished or unfinished downloads, or one category. */
export type Filter = { kind: 'all' } | { kind: 'status'; done: boolean } | { kind: 'category'; category: string };

export const ALL: Filter = { kind: 'all' };

export function sameFilter(a: Filter, b: Filter): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'status' && b.kind === 'status') return a.done === b.done;
  if (a.kind === 'category' && b.kind === 'category') return a.category === b.category;
  return true;
}

/** True when the filter lets the download through. */
export function passes(d: DownloadRecord, filter: Filter): boolean {
  if (filter.kind === 'all') return true;
  if (filter.kind === 'status') return (d.status === 'Completed') === filter.done;
  return d.category === filter.category;
}
