// A transport for tests: answers commands from a table of handlers, records every call, and lets a
// test push events and choose what the pickers return.
import type { Transport } from '../api';
import type { PickRequest } from '../types';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeTransport extends Transport {
  calls: { cmd: string; args: Record<string, unknown> }[];
  picks: PickRequest[];
  handlers: Record<string, Handler>;
  pickAnswers: (string | null)[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(cmd: string): Record<string, unknown>[];
}

/** A handler table entry that never answers: for requests a test wants kept in flight. */
export const never: Handler = () => new Promise(() => undefined);

/** Holds an answer back until the test lets it go. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function fakeTransport(handlers: Record<string, Handler> = {}): FakeTransport {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const fake: FakeTransport = {
    calls: [],
    picks: [],
    handlers,
    pickAnswers: [],
    async call(cmd, args) {
      fake.calls.push({ cmd, args });
      const handler = fake.handlers[cmd];
      if (!handler) throw new Error(`Command ${cmd} not found`);
      return await handler(args);
    },
    async pick(request) {
      fake.picks.push(request);
      return fake.pickAnswers.length > 0 ? fake.pickAnswers.shift()! : null;
    },
    on(event, callback) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(callback);
      return () => {
        listeners.get(event)?.delete(callback);
      };
    },
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  return fake;
}
