// A scriptable stand-in for the launcher bridge, for page unit tests. Every
// command, updater check and restart is written to `timeline` in call order.

import type { Bridge, UpdateOffer } from '../../bridge';

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeBridge extends Bridge {
  timeline: string[];
  calls: { cmd: string; args: Record<string, unknown> | undefined }[];
  handlers: Record<string, Handler>;
  checkUpdate: (options?: { timeoutMs?: number }) => Promise<UpdateOffer | null>;
  checkOptions: ({ timeoutMs?: number } | undefined)[];
  emit: (event: string, payload: unknown) => void;
  listenerCount: (event: string) => number;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function fakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const fake: FakeBridge = {
    timeline: [],
    calls: [],
    handlers,
    checkOptions: [],
    checkUpdate: async () => null,
    invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
      fake.timeline.push(cmd);
      fake.calls.push({ cmd, args });
      const handler = fake.handlers[cmd];
      if (!handler) return Promise.reject('unknown command: ' + cmd);
      try {
        return Promise.resolve(handler(args) as T);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen<T>(event: string, fn: (e: { event: string; payload: T }) => void) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const entry = fn as (e: { event: string; payload: unknown }) => void;
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    emit(event, payload) {
      for (const fn of [...(listeners.get(event) ?? [])]) fn({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    window: {
      close: async () => {},
      hide: async () => {},
      show: async () => {},
      minimize: async () => {},
      toggleMaximize: async () => {},
      startDragging: async () => {},
      setFocus: async () => {},
      isMaximized: async () => false,
      onResized: () => () => {},
    },
    dialog: { open: async () => null },
    process: {
      relaunch: async () => {
        fake.timeline.push('relaunch');
      },
    },
    updater: {
      check: (options) => {
        fake.timeline.push('updater.check');
        fake.checkOptions.push(options);
        return fake.checkUpdate(options);
      },
    },
  };
  return fake;
}
