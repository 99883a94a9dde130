import { describe, expect, it } from 'vitest';
import { record } from '../test/fakeTransport';
import { clickSelection, detailsTarget } from './MainWindow';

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
