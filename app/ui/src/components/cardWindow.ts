// Which phone cards are in the page: only those in view and a few either side, placed by
// arithmetic. Every card of one shape (with or without a progress bar, with or without the live
// line) has the same height, since each of its lines is cut to one, so a height per shape places
// them all.
import type { DownloadRecord } from '../types';

/** The space between two cards (set in the style sheet as well). */
export const CARD_GAP = 8;
/** Cards kept beyond each edge of the view, so a fling shows no gap before the next paint. */
export const CARD_OVERSCAN = 6;
/** Cards drawn while the list's height is not known yet (before layout, or without one). */
export const FALLBACK_CARDS = 30;

/** A card's shape: bit 1 for the progress bar (unfinished), bit 2 for the live line (running with a speed). */
export function cardShape(d: DownloadRecord): number {
  return (d.status !== 'Completed' ? 1 : 0) | (d.status === 'Downloading' && (d.speed ?? 0) > 0 ? 2 : 0);
}

/** The heights the four shapes are taken to have until one of each has been drawn and measured. */
export const GUESSED_HEIGHTS: readonly number[] = [72, 84, 100, 100];

/** Each card's top, and after the last one the end of the list plus one gap. */
export function cardOffsets(shapes: readonly number[], heights: readonly number[]): Float64Array {
  const offsets = new Float64Array(shapes.length + 1);
  for (let i = 0; i < shapes.length; i += 1) offsets[i + 1] = offsets[i] + heights[shapes[i]] + CARD_GAP;
  return offsets;
}

/** The cards [first, last) to draw for a scroll position (from the top of the first card) and a view height. */
export function cardRange(offsets: Float64Array, scrollTop: number, viewHeight: number, overscan = CARD_OVERSCAN): [number, number] {
  const count = offsets.length - 1;
  if (count <= 0) return [0, 0];
  if (viewHeight <= 0) return [0, Math.min(count, FALLBACK_CARDS)];
  // The first card whose bottom lies below the top of the view.
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] - CARD_GAP > scrollTop) hi = mid;
    else lo = mid + 1;
  }
  let end = lo;
  while (end < count && offsets[end] < scrollTop + viewHeight) end += 1;
  return [Math.max(0, lo - overscan), Math.min(count, end + overscan)];
}
