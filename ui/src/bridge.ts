// The page's only way to native code: the bridge object the launcher injects
// before the page's scripts run. Tests install a fake one on window.gearloft.

export type Unlisten = () => void;

export interface UpdateOffer {
  version: string;
  notes?: string;
  date?: string;
  downloadAndInstall: (onEvent?: (e: UpdaterEvent) => void) => Promise<void>;
}

export type UpdaterEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, fn: (e: { event: string; payload: T }) => void): Unlisten;
  window: {
    close(): Promise<void>;
    hide(): Promise<void>;
    show(): Promise<void>;
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    startDragging(): Promise<void>;
    setFocus(): Promise<void>;
    isMaximized(): Promise<boolean>;
    onResized(fn: (e: { payload: { width: number; height: number } }) => void): Unlisten;
  };
  dialog: {
    open(options: {
      title?: string;
      multiple?: boolean;
      directory?: boolean;
      filters?: { name: string; extensions: string[] }[];
    }): Promise<string | null>;
  };
  process: { relaunch(): Promise<void> };
  updater: { check(options?: { timeoutMs?: number }): Promise<UpdateOffer | null> };
}

declare global {
  interface Window {
    gearloft?: Bridge;
  }
}

export function bridge(): Bridge {
  const b = window.gearloft;
  if (!b) throw 'The launcher bridge is not available';
  return b;
}

export const invoke = <T,>(cmd: string, args?: Record<string, unknown>) => bridge().invoke<T>(cmd, args);
