// The Settings form's small rules, kept apart from the controls so they read (and test) alone.
import type { Settings } from '../types';

/** A number field's text as a number: an empty (or unreadable) field counts as 0. */
export function numberOf(text: string): number {
  if (text.trim() === '') return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
}

/**
 * What a number field holds for a number typed into it: at least `min` and never below 0, at most
 * `max` (the largest whole number a script keeps exactly when there is none), and whole unless
 * the field takes parts. The program refuses anything else outright, so the form never sends it.
 */
export function fieldNumber(n: number, { min = 0, max = Number.MAX_SAFE_INTEGER, whole = true }: { min?: number; max?: number; whole?: boolean } = {}): number {
  const low = Math.max(0, min);
  const kept = whole ? Math.trunc(n) : n;
  return Number.isFinite(kept) ? Math.min(max, Math.max(low, kept)) : low;
}

/** The days after ticking or unticking one: each day once, ascending. */
export function tickDay(days: readonly number[], day: number, on: boolean): number[] {
  const rest = days.filter((d) => d !== day);
  return (on ? [...rest, day] : rest).sort((a, b) => a - b);
}

/**
 * The `networks` setting after ticking or unticking one listed network. An empty setting means
 * every network, and a choice that covers every listed network goes back to empty.
 */
export function tickNetwork(listed: readonly string[], current: readonly string[], name: string, on: boolean): string[] {
  const base = current.length === 0 ? [...listed] : [...current];
  const next = on ? (base.includes(name) ? base : [...base, name]) : base.filter((n) => n !== name);
  return listed.every((n) => next.includes(n)) ? [] : next;
}

/** True when the network's box shows ticked: the setting is empty or names it. */
export function networkTicked(current: readonly string[], name: string): boolean {
  return current.length === 0 || current.includes(name);
}

/** The caps after typing one: never below 0 (a 0 stays, the program drops it). */
export function withCap(caps: Readonly<Record<string, number>>, name: string, value: number): Record<string, number> {
  return { ...caps, [name]: Math.max(0, value) };
}

/** The form's starting copy: deep enough that editing it never touches the stored settings. */
export function formOf(settings: Settings): Settings {
  return JSON.parse(JSON.stringify(settings)) as Settings;
}

/** The network name under which the phone keeps its mobile-data cap and usage. */
export const MOBILE_DATA = 'Mobile data';
