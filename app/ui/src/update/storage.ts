// The page's two remembered choices. The web view's storage may refuse access; every read and
// write is guarded so a refusal only means the choice is not remembered.

/** The version whose update notice the user put off with "Later". */
export const UPDATE_SKIP_KEY = 'kolv-update-skip';
/** "1" once the user has put off the browser-extension banner. */
export const EXT_TIP_OFF_KEY = 'kolv-ext-tip-off';

/** The stored text, or null when missing or when storage cannot be read. */
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Stores a text; a storage failure is ignored. */
export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // not remembered: the notice or banner will simply show again
  }
}
