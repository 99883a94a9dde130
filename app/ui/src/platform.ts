// Which layout the page runs in, decided once by the user agent.

/** True on a phone build: the user agent names Android in any letter case. */
export function isPhone(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): boolean {
  return userAgent.toLowerCase().includes('android');
}
