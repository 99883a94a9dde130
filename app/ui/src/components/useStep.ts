// Live marks that move with a download rather than on a clock of their own.
import { useLayoutEffect, useRef } from 'react';

/**
 * A live mark's place among `steps`: one on each time `value` changes, and still while it does
 * not. The window paints in software, where marks that moved without end (stripes sliding, a ring
 * spinning, a dot pulsing) cost a core for a screen of running downloads; moved with the bytes, they
 * are drawn only when the download moves.
 */
export function useStep(value: unknown, steps: number): number {
  const last = useRef({ value, step: 0 });
  const step = Object.is(last.current.value, value) ? last.current.step : (last.current.step + 1) % steps;
  useLayoutEffect(() => {
    last.current = { value, step };
  });
  return step;
}
