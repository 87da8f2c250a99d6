// The boot sequence: launcher state and catalog, the launcher's own update,
// start-up updates of installed tools, agent state, then the window grows to
// its working size. It never stops on a failure; only an installed launcher
// update ends it, by restarting the program. The user may move the start-up
// tool updates to the library; the boot then goes on at once.

import type { Bridge, UpdaterEvent } from '../bridge';
import { app, BOOT_MIN_MS, BOOT_UPDATE_TIMEOUT_MS, LEAVE_PAUSE_MS } from '../lib/constants';
import { errorText } from '../lib/format';
import { pendingUpdates } from '../lib/tools';
import type { AgentState, BootState, CatalogAnswer, CatalogTool, LauncherState, Progress } from './types';

// One start-up update that has ended: without `error` it was installed.
export interface StartupUpdate {
  tool: CatalogTool;
  error?: string;
}

// The start-up updates as the boot hands them to the library on a skip.
export interface StartupHandoff {
  // the update that was running; `done` settles when its install returns
  current: { tool: CatalogTool; done: Promise<unknown> } | null;
  // the ones not started yet, in order
  remaining: CatalogTool[];
  // the ones that ended on the boot screen
  finished: StartupUpdate[];
}

export interface BootSink {
  getBridge: () => Bridge;
  setBoot: (update: (b: BootState) => BootState) => void;
  storeLauncher: (state: LauncherState) => void;
  storeCatalog: (answer: CatalogAnswer) => void;
  storeAgent: (state: AgentState) => void;
  // called once an install started by the boot has returned
  clearProgress: (id: string) => void;
  // settles when the user asks to go on without waiting for the tool updates
  skipRequested: Promise<void>;
  // the updates go on in the library from here
  continueUpdates: (handoff: StartupHandoff) => void;
  // all start-up updates ended on the boot screen; called once the library shows
  reportUpdates: (finished: StartupUpdate[]) => void;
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

  const finished: StartupUpdate[] = [];
  let skipped = false;
  if (answer.ok && catalogLoaded && launcher && launcher.settings?.updateToolsOnStart !== false) {
    const due = pendingUpdates(answer.value.catalog?.tools, launcher.installed);
    const skip = sink.skipRequested.then(() => 'skip' as const);
    if (due.length > 0) sink.setBoot((b) => ({ ...b, skippable: true }));
    for (const [index, entry] of due.entries()) {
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
        const run = call('install_tool', { tool: entry });
        if ((await Promise.race([run.then(() => 'done' as const), skip])) === 'skip') {
          // The install goes on; the library shows its progress from here.
          skipped = true;
          sink.continueUpdates({ current: { tool: entry, done: run }, remaining: due.slice(index + 1), finished });
          log('Tool updates go on in the library');
          break;
        }
        log(entry.name + ' updated to ' + entry.version);
        finished.push({ tool: entry });
      } catch (e) {
        log(entry.name + ' update failed: ' + errorText(e), true);
        finished.push({ tool: entry, error: errorText(e) });
      } finally {
        unlisten?.();
        if (!skipped) sink.clearProgress(entry.id);
      }
    }
    sink.setBoot((b) => ({ ...b, skippable: false }));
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
  if (!skipped && finished.length > 0) sink.reportUpdates(finished);
}
