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

/**
 * The selection without the downloads that the filter hides, so that no action reaches a row the
 * user cannot see. Ids the list does not hold stay: a download just added is selected before its
 * row arrives. Gives the same array when nothing goes.
 */
export function withoutHidden(selection: number[], list: readonly DownloadRecord[], filter: Filter): number[] {
  if (selection.length === 0 || filter.kind === 'all') return selection;
  const picked = new Set(selection);
  const hidden = new Set<number>();
  for (const d of list) if (picked.has(d.id) && !passes(d, filter)) hidden.add(d.id);
  return hidden.size === 0 ? selection : selection.filter((id) => !hidden.has(id));
}
