import { describe, expect, it } from 'vitest';
import { record } from '../test/fakeTransport';
import { CARD_GAP, cardOffsets, cardRange, cardShape, FALLBACK_CARDS } from './cardWindow';

describe('phone card window', () => {
  it.each([
    ['finished', record(1, { status: 'Completed' }), 0],
    ['paused', record(1, { status: 'Paused' }), 1],
    ['running without a speed yet', record(1, { status: 'Downloading', speed: 0 }), 1],
    ['running with a speed', record(1, { status: 'Downloading', speed: 10 }), 3],
  ])('a %s card has shape %d', (_name, d, shape) => {
    expect(cardShape(d)).toBe(shape);
  });

  it('places each card after the ones above it, a gap apart', () => {
    const offsets = cardOffsets([0, 1, 3, 0], [70, 80, 90, 100]);
    expect([...offsets]).toEqual([0, 70 + CARD_GAP, 150 + 2 * CARD_GAP, 250 + 3 * CARD_GAP, 320 + 4 * CARD_GAP]);
  });

  it('draws the cards in view and a few either side, whatever the list length', () => {
    const offsets = cardOffsets(new Array(10000).fill(0), [92]);
    // 100 px a card with its gap: the view from 500 000 px shows cards 5000 to 5007.
    expect(cardRange(offsets, 500000, 800, 6)).toEqual([4994, 5014]);
    expect(cardRange(offsets, 0, 800, 6)).toEqual([0, 14]);
    expect(cardRange(offsets, 10000 * 100, 800, 6)).toEqual([9993, 10000]);
    // A card whose bottom shows at the top of the view counts.
    expect(cardRange(offsets, 591, 100, 0)).toEqual([5, 7]);
  });

  it('draws a fixed number of cards before the view has a height, and none of an empty list', () => {
    expect(cardRange(cardOffsets(new Array(500).fill(0), [92]), 0, 0)).toEqual([0, FALLBACK_CARDS]);
    expect(cardRange(cardOffsets([], [92]), 0, 800)).toEqual([0, 0]);
  });
});
