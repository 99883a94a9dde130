import { describe, expect, it } from 'vitest';
import { record } from '../test/fakeTransport';
import { FALLBACK_ROWS, OVERSCAN, visibleRange } from './DownloadTable';
import { clickSelection, detailsTarget, keyStep, sidebarCounts } from './MainWindow';

describe('keyStep', () => {
  const shown = [1, 2, 3, 4, 5, 6, 7];
  it.each([
    ['down from the last id picked', [2, 5], 'ArrowDown', 5],
    ['up from the last id picked', [5, 2], 'ArrowUp', 0],
    ['down with nothing picked starts at the top', [], 'ArrowDown', 0],
    ['up with nothing picked starts at the bottom', [], 'ArrowUp', 6],
    ['down stays on the last row', [7], 'ArrowDown', 6],
    ['up stays on the first row', [1], 'ArrowUp', 0],
    ['a page down stops at the end', [4], 'PageDown', 6],
    ['a page up stops at the start', [4], 'PageUp', 0],
    ['Home', [4], 'Home', 0],
    ['End', [4], 'End', 6],
    ['from an id the filter hides, down starts at the top', [42], 'ArrowDown', 0],
    ['any other key moves nothing', [4], 'a', null],
  ])('%s', (_name, selection, key, expected) => {
    expect(keyStep(selection, shown, key, 5)).toBe(expected);
  });
  it('moves nothing in an empty list', () => {
    expect(keyStep([], [], 'ArrowDown', 5)).toBeNull();
  });
});

describe('clickSelection', () => {
  const shown = [1, 2, 3, 4, 5, 6, 7];
  it.each([
    ['a plain click picks one', [2, 5], 4, false, false, [4]],
    ['Ctrl adds at the end', [5], 2, true, false, [5, 2]],
    ['Ctrl takes away', [5, 2], 5, true, false, [2]],
    ['Shift spans from the last id forward', [5, 2], 7, false, true, [2, 3, 4, 5, 6, 7]],
    ['Shift spans backward in shown order', [6], 3, false, true, [3, 4, 5, 6]],
    ['Shift with nothing picked is a plain click', [], 3, false, true, [3]],
    ['Shift from an anchor the filter hides starts afresh', [42], 3, false, true, [3]],
  ])('%s', (_name, selection, id, ctrl, shift, expected) => {
    expect(clickSelection(selection, shown, id, ctrl, shift)).toEqual(expected);
  });
});

describe('detailsTarget', () => {
  const list = [record(1, { status: 'Paused' }), record(2, { status: 'Downloading' }), record(3, { status: 'Downloading' })];
  it.each([
    ['one selected', [1], 1],
    ['one selected among ids that are gone', [99, 3], 3],
    ['none selected: the first running', [], 2],
    ['only gone ids: the first running', [99], 2],
    ['two selected: nothing', [1, 3], null],
  ])('%s', (_name, selection, id) => {
    expect(detailsTarget(list, selection)?.id ?? null).toBe(id);
  });

  it('shows nothing when nothing runs and nothing is selected', () => {
    expect(detailsTarget([record(1, { status: 'Completed' })], [])).toBeNull();
  });
});

describe('visibleRange', () => {
  it.each([
    ['an empty list', 0, 400, 0, [0, 0]],
    ['the top: the view and the overscan below', 0, 390, 1000, [0, 10 + OVERSCAN]],
    ['the middle: overscan on both sides', 39 * 500, 390, 1000, [500 - OVERSCAN, 510 + OVERSCAN]],
    ['the bottom never passes the end', 39 * 995, 390, 1000, [995 - OVERSCAN, 1000]],
    ['a scroll past the end still draws the last rows', 39 * 5000, 390, 1000, [999 - OVERSCAN, 1000]],
    ['an unknown height draws a fixed number', 0, 0, 1000, [0, FALLBACK_ROWS + OVERSCAN]],
  ])('%s', (_name, top, height, count, range) => {
    expect(visibleRange(top, height, count, 39)).toEqual(range);
  });
});

describe('sidebarCounts', () => {
  it('counts every entry in one pass', () => {
    const list = [record(1, { status: 'Completed', category: 'video' }), record(2, { category: 'video' }), record(3, { category: 'music' })];
    const c = sidebarCounts(list);
    expect([c.all, c.unfinished, c.finished, c.byCategory.get('video'), c.byCategory.get('music'), c.byCategory.get('other')]).toEqual([3, 2, 1, 2, 1, undefined]);
  });
});
