// The phone's back button: the most recently opened thing closes first, and with nothing open the
// program goes to the background.
import { api } from './api';

const stack: { close: () => void }[] = [];

/** Registers a close action while something is open; the returned function removes it. */
export function pushBack(close: () => void): () => void {
  const entry = { close };
  stack.push(entry);
  return () => {
    const i = stack.lastIndexOf(entry);
    if (i >= 0) stack.splice(i, 1);
  };
}

/** What a press of the back button does. */
export function handleBack(): void {
  const top = stack[stack.length - 1];
  if (top) top.close();
  else api.call('app_to_background').catch(() => undefined);
}

/** Subscribes to the platform's back button once; a platform without one is fine. */
export function listenForBack(win: Window = window): void {
  try {
    const w = win as unknown as { __kolvBack?: () => void };
    w.__kolvBack = handleBack;
    win.addEventListener('kolv-back', handleBack);
  } catch {
    // no back button here
  }
}
