// Where a scrolling list's view stands, for drawing only the part of the list in it.
import { useLayoutEffect, useRef, useState, type RefObject } from 'react';

/**
 * The scroll position (measured from where the drawn content starts inside the element, as
 * `start` gives it) and the height of a scrolling element, kept up to date as the user scrolls and
 * the window resizes. A change of `key` attaches to the element anew (for one that is replaced).
 */
export function useScrollView(area: RefObject<HTMLElement | null>, start: () => number = () => 0, key: unknown = null) {
  const [view, setView] = useState({ top: 0, height: 0 });
  const startRef = useRef(start);
  startRef.current = start;
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => {
      const top = el.scrollTop - startRef.current();
      setView((v) => (v.top === top && v.height === el.clientHeight ? v : { top, height: el.clientHeight }));
    };
    measure();
    el.addEventListener('scroll', measure, { passive: true });
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    return () => {
      el.removeEventListener('scroll', measure);
      observer?.disconnect();
    };
  }, [area, key]);
  return view;
}
