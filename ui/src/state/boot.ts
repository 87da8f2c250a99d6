// The boot sequence: launcher state and catalog, the launcher's own update,
// start-up updates of installed tools, agent state, then the window grows to
// its working size. It never stops on a failure; only an installed launcher
// update ends it, by restarting the program.

import type { Bridge, UpdaterEvent } from '../bridge';
import { app, BOOT_MIN_MS, BOOT_UPDATE_TIMEOUT_MS, LEAVE_PAUSE_MS } from '../lib/constants';
import { errorText } from '../lib/format';
import { pendingUpdates } from '../lib/tools';
import type { AgentState, BootState, CatalogAnswer, LauncherState, Progress } from './types';

export interface BootSink {
  getBridge: () => Bridge;
  setBoot: (update: (b: BootState) => BootState) => void;
  storeLauncher: (state: LauncherState) => void;
  storeCatalog: (answer: CatalogAnswer) => void;
  storeAgent: (state: AgentState) => void;
  // called once an install started by the boot has returned
  clearProgress: (id: string) => void;
  showShell: () => void;
  hideSplash: () => void;
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

function settle<T>(p: Promise<T>): Promise<Settled<T>> {
  return p.then(
    (value) => ({ ok: true as const, value }),
    (error) => ({ ok: false as const, error }),
  );
}

export async function runBoot(sink: BootSink): Promise<void> {
  const started = performance.now();
  // bridge() throws when no bridge exists; inside an async function that
  // becomes a rejection like any other command failure.
  const call = async <T,>(cmd: string, args?: Record<string, unknown>) => sink.getBridge().invoke<T>(cmd, args);
  const log = (text: string, error = false) =>
    sink.setBoot((b) => ({ ...b, lines: [...b.lines, { text, error }] }));
  const phase = (name: string, extra: Partial<BootState> = { indeterminate: true }) =>
    sink.setBoot((b) => ({ ...b, phase: name, ...extra }));

  let launcher: LauncherState | null = null;
  try {
    launcher = await call<LauncherState>('launcher_state');
    sink.storeLauncher(launcher);
  } catch (e) {
    log('Local state unreadable: ' + errorText(e), true);
  }

  const catalogRequest = settle(call<CatalogAnswer>('fetch_catalog', { force: true }));

  if (launcher?.settings?.updateLauncherOnStart !== false) {
    phase('Checking for launcher updates');
    try {
      const offer = await sink.getBridge().updater.check({ timeoutMs: BOOT_UPDATE_TIMEOUT_MS });
      if (offer) {
        phase('Installing launcher ' + offer.version, { indeterminate: false, received: 0, total: 0 });
        let sum = 0;
        await offer.downloadAndInstall((ev: UpdaterEvent) => {
          if (ev.event === 'Started') {
            sum = 0;
            sink.setBoot((b) => ({ ...b, total: ev.data?.contentLength ?? 0, received: 0 }));
          } else if (ev.event === 'Progress') {
            sum += ev.data?.chunkLength ?? 0;
            const received = sum;
            sink.setBoot((b) => ({ ...b, received }));
          } else if (ev.event === 'Finished') {
            phase('Restarting');
          }
        });
        await sink.getBridge().process.relaunch();
        return;
      }
      log('Launcher is up to date');
    } catch {
      log('Update channel unreachable. Skipping the launcher check');
    }
  }

  phase('Loading tool catalog');
  const answer = await catalogRequest;
  let catalogLoaded = false;
  if (!answer.ok) {
    log('Catalog unavailable: ' + errorText(answer.error), true);
  } else {
    const { catalog, offline } = answer.value;
    sink.storeCatalog(answer.value);
    catalogLoaded = true;
    log(offline ? 'Working offline. Showing the last known catalog' : 'Catalog loaded. ' + (catalog?.tools?.length ?? 0) + ' tools');
  }

  if (answer.ok && catalogLoaded && launcher && launcher.settings?.updateToolsOnStart !== false) {
    for (const entry of pendingUpdates(answer.value.catalog?.tools, launcher.installed)) {
      phase('Updating ' + entry.name + ' to ' + entry.version, {
        indeterminate: false,
        received: 0,
        total: entry.downloadSize ?? 0,
      });
      let unlisten: (() => void) | null = null;
      try {
        unlisten = sink.getBridge().listen<Progress>('install-progress', ({ payload }) => {
          if (!payload || payload.id !== entry.id) return;
          sink.setBoot((b) => ({
            ...b,
            received: payload.received ?? 0,
            total: payload.total ? payload.total : b.total,
            indeterminate: payload.phase !== 'downloading',
          }));
        });
        await call('install_tool', { tool: entry });
        log(entry.name + ' updated to ' + entry.version);
      } catch (e) {
        log(entry.name + ' update failed: ' + errorText(e), true);
      } finally {
        unlisten?.();
        sink.clearProgress(entry.id);
      }
    }
  }

  try {
    sink.storeAgent(await call<AgentState>('agent_state'));
  } catch {
    // no agent state on this launcher
  }

  phase('Ready');

  try {
    sink.storeLauncher(await call<LauncherState>('launcher_state'));
  } catch {
    // keep what the first read gave
  }

  const waited = performance.now() - started;
  if (waited < BOOT_MIN_MS) await sleep(BOOT_MIN_MS - waited);

  sink.showShell();
  await sleep(LEAVE_PAUSE_MS);

  try {
    await call('expand_window', { ...app });
  } catch (e) {
    log('Could not resize the window: ' + errorText(e), true);
  }

  sink.hideSplash();
}
