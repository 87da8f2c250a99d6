// The page's central state container. Every screen reads it through
// useLauncher(); it boots the launcher, keeps the native records, derives each
// tool's state and runs the user's operations with their toasts.

import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { bridge, type Bridge } from '../bridge';
import { coalesced } from '../lib/coalesce';
import {
  CHANNEL_LOOK_FIRST_MS,
  CHANNEL_LOOK_LONGEST_MS,
  QUIET_CHECK_INTERVAL_MS,
  STOP_POLL_MS,
  STOP_WAIT_MS,
  TOAST_LIFE_MS,
} from '../lib/constants';
import { channelContactOf, errorText, joinNames, percentOf } from '../lib/format';
import { RateMeter } from '../lib/rate';
import { deriveTools, pendingUpdates, updatesToastTitle } from '../lib/tools';
import { runBoot, sleep, type StartupHandoff, type StartupUpdate } from './boot';
import type {
  AgentState,
  BootState,
  Catalog,
  CatalogAnswer,
  CatalogTool,
  Detection,
  DerivedTool,
  LauncherContextValue,
  LauncherState,
  Progress,
  Route,
  Settings,
  StopRequest,
  Toast,
  ToastInput,
} from './types';

const LauncherContext = createContext<LauncherContextValue | null>(null);

export function useLauncher(): LauncherContextValue {
  const value = useContext(LauncherContext);
  if (!value) throw new Error('useLauncher used outside LauncherProvider');
  return value;
}

const initialBoot: BootState = { phase: 'Starting', lines: [], received: 0, total: 0, indeterminate: true, skippable: false };

// Tables keyed by catalog data are Maps: an id such as "constructor" or
// "__proto__" is then an ordinary key, never an inherited property.

// The same map without `id`; the map itself when it has no such entry.
function without<V>(map: ReadonlyMap<string, V>, id: string): ReadonlyMap<string, V> {
  if (!map.has(id)) return map;
  const next = new Map(map);
  next.delete(id);
  return next;
}

function withEntry<V>(map: ReadonlyMap<string, V>, id: string, value: V): ReadonlyMap<string, V> {
  return new Map(map).set(id, value);
}

function withoutId(set: ReadonlySet<string>, id: string): ReadonlySet<string> {
  if (!set.has(id)) return set;
  const next = new Set(set);
  next.delete(id);
  return next;
}

const NO_PROGRESS: ReadonlyMap<string, Progress> = new Map();
const NO_DETECTIONS: ReadonlyMap<string, Detection> = new Map();

const sameToast = (a: ToastInput, b: ToastInput) => a.kind === b.kind && a.title === b.title && (a.body ?? '') === (b.body ?? '');
// A toast about a tool takes the place of every earlier one about it.
const replaces = (toast: ToastInput, old: ToastInput) =>
  sameToast(old, toast) || (toast.tool !== undefined && old.tool === toast.tool);

const call = async <T,>(cmd: string, args?: Record<string, unknown>) => bridge().invoke<T>(cmd, args);

// A deferred the boot waits on for the user's Skip.
function signal() {
  let fire!: () => void;
  const promise = new Promise<void>((resolve) => (fire = resolve));
  return { promise, fire };
}

type Operations = Pick<
  LauncherContextValue,
  | 'go'
  | 'back'
  | 'pushToast'
  | 'dismissToast'
  | 'refresh'
  | 'checkForUpdates'
  | 'install'
  | 'updateAll'
  | 'adopt'
  | 'uninstall'
  | 'launch'
  | 'stop'
  | 'stopAndWait'
  | 'reloadRunning'
  | 'confirmStop'
  | 'dismissStop'
  | 'cancelInstall'
  | 'openPath'
  | 'openUrl'
  | 'setSettings'
  | 'updateLauncher'
  | 'skipStartupUpdates'
> & {
  storeCatalog: (answer: CatalogAnswer) => void;
  lookForChannel: () => Promise<boolean>;
  reloadLauncher: () => Promise<LauncherState | null>;
  continueStartupUpdates: (handoff: StartupHandoff) => Promise<void>;
  reportStartupUpdates: (results: StartupUpdate[]) => void;
};

const LIBRARY: Route = { name: 'library' };
const sameRoute = (a: Route | undefined, b: Route) =>
  !!a && a.name === b.name && (a.name !== 'tool' || (b.name === 'tool' && a.id === b.id));
// How many pages Back remembers; the library is the end of every way back.
const TRAIL_LIMIT = 20;

const NO_RUNNING: ReadonlyMap<string, number> = new Map();
const NO_IDS: ReadonlySet<string> = new Set();
// How often the tools that run are looked up while the page is visible.
export const RUNNING_POLL_MS = 2000;
// The failure text of an install that was stopped on request.
const INSTALL_CANCELLED = 'Install cancelled. Nothing was changed';
// What a queued install says while the page first looks for the channel.
const LOOKING_FOR_CHANNEL = 'Looking for the channel';

// How an install this page ran ended.
type InstallOutcome = { ok: true } | { ok: false; cancelled: true } | { ok: false; cancelled: false; error: string };

// Whether a failed install's text says the tool runs (the swap refused).
const saysItRuns = (text: string) => /\b(is|still|was) running\b|\bruns\b/i.test(text);

const queuedRecord = (tool: CatalogTool, message = 'Queued'): Progress => ({
  id: tool.id,
  phase: 'queued',
  received: 0,
  total: tool.downloadSize ?? 0,
  message,
});

export function LauncherProvider({ children }: { children?: ReactNode }) {
  const [ready, setReady] = useState(false);
  const [splashVisible, setSplashVisible] = useState(true);
  const [leaving, setLeaving] = useState(false);
  const [launcher, setLauncher] = useState<LauncherState | null>(null);
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [offline, setOffline] = useState(false);
  const [builtInCatalog, setBuiltInCatalog] = useState(false);
  // The outcome of the latest real contact with the channel: a catalog
  // answer, bytes of a download, or a download that could not reach it.
  const [channelReachable, setChannelReachable] = useState(true);
  const [busy, setBusy] = useState(NO_PROGRESS);
  const [detections, setDetections] = useState(NO_DETECTIONS);
  const [agent, setAgent] = useState<AgentState | null>(null);
  const [boot, setBoot] = useState<BootState>(initialBoot);
  const [route, setRoute] = useState<Route>(LIBRARY);
  // The pages visited since the library, the current one last.
  const trail = useRef<Route[]>([]);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [lastCheckedAt, setLastCheckedAt] = useState(0);
  const [checking, setChecking] = useState(false);
  const [running, setRunning] = useState(NO_RUNNING);
  const [starting, setStarting] = useState(NO_IDS);
  const [stopping, setStopping] = useState(NO_IDS);
  const [stopRequest, setStopRequest] = useState<StopRequest | null>(null);

  const tools = useMemo(
    () => deriveTools(catalog?.tools, launcher?.installed, busy, detections),
    [catalog, launcher, busy, detections],
  );
  const updateCount = useMemo(() => tools.filter((t) => t.state === 'update-available').length, [tools]);

  // Operations are made once and read the latest state through this ref.
  const live = useRef({ launcher, catalog, tools, busy, toasts, running, starting, offline, channelReachable });
  live.current = { launcher, catalog, tools, busy, toasts, running, starting, offline, channelReachable };

  const booted = useRef(false);
  const toastSeq = useRef(0);
  // toast id -> its removal timer
  const toastTimers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  // Ids whose install command this page started and that has not returned;
  // read synchronously, so a second click in the same tick is caught too.
  const installing = useRef(new Set<string>());
  // Ids the page has queued but not handed to the launcher yet, and those of
  // them cancelled while they waited.
  const waitingTurn = useRef(new Set<string>());
  const cancelledWhileWaiting = useRef(new Set<string>());
  const userCheck = useRef(false);
  // tool id -> bytes its download had at its latest progress event
  const receivedSoFar = useRef(new Map<string, number>());
  // tool id -> the rate of its download in progress
  const meters = useRef(new Map<string, RateMeter>());
  // tool id -> where its latest download stood, kept past a cancel so the
  // page can say how much of it the launcher keeps
  const lastDownload = useRef(new Map<string, { received: number; total: number }>());
  const pendingStop = useRef<StopRequest | null>(null);
  const skip = useRef(signal());

  const ops = useMemo<Operations>(() => {
    const stopTimer = (id: number) => {
      const timer = toastTimers.current.get(id);
      if (timer !== undefined) clearTimeout(timer);
      toastTimers.current.delete(id);
    };

    const dismissToast = (id: number) => {
      stopTimer(id);
      setToasts((list) => list.filter((t) => t.id !== id));
    };

    // One toast per message at a time: a toast identical to one on screen
    // replaces it, so the message shows once and lives on from now. A toast
    // about a tool replaces the earlier ones about it, so an old failure does
    // not stand beside the success that followed.
    const pushToast = (toast: ToastInput) => {
      const id = ++toastSeq.current;
      for (const old of live.current.toasts) {
        if (replaces(toast, old)) stopTimer(old.id);
      }
      setToasts((list) => [...list.filter((t) => !replaces(toast, t)), { ...toast, id }]);
      if (toast.sticky) return id;
      const timer = setTimeout(() => {
        toastTimers.current.delete(id);
        setToasts((list) => list.filter((t) => t.id !== id));
      }, TOAST_LIFE_MS);
      toastTimers.current.set(id, timer);
      return id;
    };

    // A tool's name as the catalog gives it; its id when the catalog has none.
    const nameOf = (id: string) => live.current.tools.find((t) => t.id === id)?.name || id;

    // The channel answered: a notice that it was away is out of date.
    const OFFLINE_TITLE = 'You are offline';
    const storeCatalog = (answer: CatalogAnswer) => {
      setCatalog(answer.catalog);
      setOffline(!!answer.offline);
      setChannelReachable(!answer.offline);
      setBuiltInCatalog(!!answer.offline && answer.source === 'seed');
      if (!answer.offline) {
        for (const t of live.current.toasts) if (t.title === OFFLINE_TITLE) dismissToast(t.id);
      }
    };

    // The launcher's records again; however many ask at once, one read runs
    // and one more after it. Answers the state read, or null when it failed.
    const reloadLauncher = coalesced(async () => {
      try {
        const state = await call<LauncherState>('launcher_state');
        setLauncher(state);
        return state;
      } catch {
        return null; // the earlier state stays
      }
    });

    const loadBoth = async (force: boolean) => {
      const [state, answer] = await Promise.all([
        call<LauncherState>('launcher_state'),
        call<CatalogAnswer>('fetch_catalog', { force }),
      ]);
      setLauncher(state);
      storeCatalog(answer);
      return { state, answer };
    };

    const refresh = async (force = false) => {
      try {
        await loadBoth(force);
      } catch {
        // silent by design; stored state stays
      }
    };

    // A quiet look at the channel: a forced catalog fetch. An answer from
    // the channel is stored; while it stays away the page keeps the catalog
    // it shows (a cached copy again would only start the detection anew).
    const lookForChannel = async () => {
      try {
        const answer = await call<CatalogAnswer>('fetch_catalog', { force: true });
        if (answer.offline && live.current.catalog) {
          setOffline(true);
          setChannelReachable(false);
        } else {
          storeCatalog(answer);
        }
        return !answer.offline;
      } catch {
        return false;
      }
    };

    const channelDown = () => live.current.offline || !live.current.channelReachable;

    // Before an action that needs the channel: one look when it was away, so
    // a click right after it came back just works; otherwise the toast.
    const channelReady = async (doing: string, tool?: string) => {
      if (!channelDown() || (await lookForChannel())) return true;
      pushToast({
        kind: 'err',
        title: OFFLINE_TITLE,
        body: `${doing} needs the channel. The launcher keeps looking for it and shows the last known catalog meanwhile.`,
        tool,
      });
      return false;
    };

    // A check the user asked for marks `checking` until it ends; asking again
    // meanwhile does nothing. Quiet checks run on their own.
    const checkForUpdates = async (quiet = false) => {
      if (!quiet) {
        if (userCheck.current) return;
        userCheck.current = true;
        setChecking(true);
      }
      try {
        await runCheck(quiet);
      } finally {
        if (!quiet) {
          userCheck.current = false;
          setChecking(false);
        }
      }
    };

    const runCheck = async (quiet: boolean) => {
      let loaded: Awaited<ReturnType<typeof loadBoth>>;
      try {
        loaded = await loadBoth(true);
      } catch (e) {
        if (!quiet) pushToast({ kind: 'err', title: 'Update check failed', body: errorText(e) });
        return;
      }
      setLastCheckedAt(Date.now());
      const { state, answer } = loaded;
      if (answer.offline) {
        if (!quiet) {
          pushToast({ kind: 'err', title: 'Could not reach the channel', body: 'Showing the last catalog this machine saw' });
        }
        return;
      }
      const found = pendingUpdates(answer.catalog?.tools, state?.installed);
      if (found.length > 0) {
        pushToast({
          kind: 'info',
          title: updatesToastTitle(found.length),
          body: found.map((t) => t.name + ' ' + t.version).join(', '),
        });
      } else if (!quiet) {
        pushToast({ kind: 'ok', title: 'Everything is up to date' });
      }
    };

    const reloadRunning = async () => {
      try {
        const found = await call<Record<string, number>>('running_tools');
        const next = new Map(Object.entries(found ?? {}).filter(([, pid]) => typeof pid === 'number'));
        setRunning((current) =>
          current.size === next.size && [...next].every(([id, pid]) => current.get(id) === pid) ? current : next,
        );
        return next as ReadonlyMap<string, number>;
      } catch {
        // a launcher without the command: nothing is known to run
        return null;
      }
    };

    // Whether the tool runs now, asked afresh: the poll may be two seconds old.
    const runsNow = async (id: string) => ((await reloadRunning()) ?? live.current.running).has(id);

    const askToStop = (request: StopRequest) => {
      pendingStop.current = request;
      setStopRequest(request);
    };

    const failureToast = (tool: CatalogTool, title: string, text: string): ToastInput => ({
      kind: 'err',
      title,
      body: text,
      tool: tool.id,
      // A failed install stays on screen until dismissed, with a way to try again.
      sticky: true,
      action: { label: 'Retry', run: () => void install(tool) },
    });

    // A cancel keeps what the download had fetched; the next try goes on from it.
    const cancelToast = (tool: CatalogTool, updating: boolean): ToastInput => {
      const last = lastDownload.current.get(tool.id);
      const kept = last && last.received > 0 ? percentOf(last.received, last.total) : 0;
      return {
        kind: 'info',
        title: tool.name + (updating ? ' was not updated' : ' was not installed'),
        body:
          kept > 0 && kept < 100
            ? `${kept} % kept, ${updating ? 'Update' : 'Install'} continues from there`
            : 'Cancelled. Nothing was changed',
        tool: tool.id,
      };
    };

    // One install this page runs: the tool is in `installing` and has its
    // queued entry. Quiet installs leave their success and failure to the
    // caller; a cancel always says so.
    const runInstall = async (tool: CatalogTool, quiet: boolean, updating: boolean): Promise<InstallOutcome> => {
      const id = tool.id;
      lastDownload.current.delete(id);
      try {
        await call('install_tool', { tool });
        await reloadLauncher();
        if (!quiet) {
          pushToast({ kind: 'ok', title: tool.name + ' is ready', body: 'Version ' + tool.version + ' installed', tool: id });
        }
        return { ok: true };
      } catch (e) {
        const text = errorText(e);
        const contact = channelContactOf(text);
        if (contact !== undefined) setChannelReachable(contact);
        if (text === INSTALL_CANCELLED) {
          pushToast(cancelToast(tool, updating));
          return { ok: false, cancelled: true };
        }
        // The tile then shows it runs and offers Stop; Retry asks to stop it.
        if (saysItRuns(text)) void reloadRunning();
        if (!quiet) pushToast(failureToast(tool, tool.name + ' failed', text));
        return { ok: false, cancelled: false, error: text };
      } finally {
        installing.current.delete(id);
        setBusy((b) => without(b, id));
      }
    };

    // Install or update one tool. A tool that already has a progress entry,
    // or whose install command is still running, is not installed a second
    // time. Before anything is downloaded: without the channel the page says
    // so, and a tool that runs is offered to be stopped first.
    const install = async (tool: CatalogTool | DerivedTool, channelChecked = false) => {
      const id = tool.id;
      if (installing.current.has(id) || live.current.busy.has(id)) return;
      installing.current.add(id);
      const record = live.current.tools.find((t) => t.id === id)?.installed ?? null;
      const updating = !!record;
      const look = !channelChecked && channelDown();
      // A look at the channel may take a while: the tile says what it waits for.
      if (look) setBusy((b) => withEntry(b, id, queuedRecord(tool, LOOKING_FOR_CHANNEL)));
      // Only what needs a look waits: a first install with the channel at
      // hand goes to the launcher in this very call.
      let blocked = true;
      try {
        if (look && !(await channelReady(updating ? 'Updating' : 'Installing', id))) return;
        if (record && !record.external && (await runsNow(id))) {
          askToStop({ action: 'update', tools: [{ id, name: tool.name }], tool });
          return;
        }
        blocked = false;
      } finally {
        if (blocked) {
          installing.current.delete(id);
          if (look) setBusy((b) => without(b, id));
        }
      }
      setBusy((b) => {
        const shown = b.get(id);
        return shown && shown.message !== LOOKING_FOR_CHANNEL ? b : withEntry(b, id, queuedRecord(tool));
      });
      await runInstall(tool, false, updating);
    };

    const updateAll = async () => {
      const due = live.current.tools.filter((t) => t.state === 'update-available');
      if (due.length === 0) return;
      if (!(await channelReady('Updating'))) return;
      const now = (await reloadRunning()) ?? live.current.running;
      const runs = due.filter((t) => now.has(t.id));
      if (runs.length > 0) {
        askToStop({ action: 'update-all', tools: runs.map((t) => ({ id: t.id, name: t.name })) });
        return;
      }
      for (const tool of due) await install(tool, true);
    };

    const adopt = async (tool: DerivedTool, path?: string) => {
      const exe = path || tool.detected?.exe;
      if (!exe) return;
      try {
        await call('adopt_tool', { tool, path: exe, version: tool.detected?.version ?? null });
        await reloadLauncher();
        pushToast({
          kind: 'ok',
          title: tool.name + ' is connected',
          body: 'Your own copy. The launcher starts it but leaves it alone',
          tool: tool.id,
        });
      } catch (e) {
        pushToast({ kind: 'err', title: 'Could not connect it', body: errorText(e), tool: tool.id });
      }
    };

    const uninstall = async (id: string) => {
      const name = nameOf(id);
      try {
        await call('uninstall_tool', { id });
        await reloadLauncher();
        pushToast({ kind: 'info', title: 'Removed', body: name + ' was uninstalled', tool: id });
      } catch (e) {
        pushToast({ kind: 'err', title: 'Uninstall failed', body: errorText(e), tool: id });
      }
    };

    // A tool that is starting or runs is not started a second time. A start
    // refused because the tool left the registry elsewhere (an agent, another
    // launcher) says so, and the library then shows it as it is.
    const launch = async (id: string) => {
      const { running: now, starting: pending } = live.current;
      if (now.has(id) || pending.has(id)) return;
      live.current.starting = new Set(pending).add(id);
      setStarting((s) => new Set(s).add(id));
      const name = nameOf(id);
      const wasInstalled = !!live.current.launcher?.installed.some((r) => r.id === id);
      try {
        await call('launch_tool', { id });
        pushToast({ kind: 'info', title: 'Starting', body: name, tool: id });
        await reloadRunning();
      } catch (e) {
        const state = wasInstalled ? await reloadLauncher() : null;
        if (state && !state.installed.some((r) => r.id === id)) {
          pushToast({
            kind: 'info',
            title: name + ' is no longer installed',
            body: 'It was removed outside this window. The library now shows it as it is.',
            tool: id,
          });
        } else {
          pushToast({ kind: 'err', title: 'Could not start', body: errorText(e), tool: id });
        }
      } finally {
        setStarting((s) => withoutId(s, id));
      }
    };

    // Asks each tool to end, then watches the tools that run until they are
    // gone or the wait is over. A tool that still runs gets a toast.
    const stopAndWait = async (ids: string[]) => {
      setStopping((s) => new Set([...s, ...ids]));
      const refused = new Map<string, string>();
      for (const id of ids) {
        try {
          await call('quit_tool', { id });
        } catch (e) {
          refused.set(id, errorText(e));
        }
      }
      const deadline = performance.now() + STOP_WAIT_MS;
      let left = ids;
      for (;;) {
        const now = await reloadRunning();
        left = now ? ids.filter((id) => now.has(id)) : [];
        if (left.length === 0 || performance.now() >= deadline) break;
        await sleep(STOP_POLL_MS);
      }
      setStopping((s) => {
        const next = new Set(s);
        for (const id of ids) next.delete(id);
        return next;
      });
      for (const id of left) {
        const why = refused.get(id);
        pushToast(
          why
            ? { kind: 'err', title: 'Could not stop it', body: why, tool: id }
            : {
                kind: 'err',
                title: nameOf(id) + ' is still running',
                body: 'It did not close when asked. Close it yourself, then try again.',
                tool: id,
              },
        );
      }
      return left.length === 0;
    };

    const stop = async (id: string) => {
      pushToast({ kind: 'info', title: 'Stopping', body: nameOf(id), tool: id });
      await stopAndWait([id]);
    };

    const confirmStop = async () => {
      const request = pendingStop.current;
      pendingStop.current = null;
      setStopRequest(null);
      if (!request) return;
      if (!(await stopAndWait(request.tools.map((t) => t.id)))) return;
      if (request.action === 'update' && request.tool) await install(request.tool);
      else if (request.action === 'update-all') await updateAll();
    };

    const dismissStop = () => {
      pendingStop.current = null;
      setStopRequest(null);
    };

    // The install ends by itself with "cancelled" once the launcher has
    // stopped it; the install's own handler then clears its progress. One
    // that still waits for its turn in the page's queue is dropped from it.
    const cancelInstall = async (id: string) => {
      if (waitingTurn.current.delete(id)) {
        cancelledWhileWaiting.current.add(id);
        installing.current.delete(id);
        setBusy((b) => without(b, id));
        const tool = live.current.tools.find((t) => t.id === id);
        if (tool) pushToast(cancelToast(tool, !!tool.installed));
        return;
      }
      try {
        await call('cancel_install', { id });
      } catch (e) {
        pushToast({ kind: 'err', title: 'Could not cancel', body: errorText(e), tool: id });
      }
    };

    // One toast names what the start-up updates brought; each failure has
    // its own, with Retry.
    const reportStartupUpdates = (results: StartupUpdate[]) => {
      const updated = results.filter((r) => r.error === undefined).map((r) => `${r.tool.name} to ${r.tool.version}`);
      if (updated.length > 0) pushToast({ kind: 'ok', title: 'Updated ' + joinNames(updated) });
      for (const r of results) {
        if (r.error !== undefined) pushToast(failureToast(r.tool, r.tool.name + ' update failed', r.error));
      }
    };

    // The start-up updates after a Skip: the one running goes on with its
    // progress on its tile, the others wait in the library's queue, then
    // the same report as after a boot that waited for them.
    const continueStartupUpdates = async ({ current, remaining, finished }: StartupHandoff) => {
      const results = [...finished];
      for (const tool of remaining) {
        installing.current.add(tool.id);
        waitingTurn.current.add(tool.id);
      }
      if (current) installing.current.add(current.tool.id);
      setBusy((b) => {
        const next = new Map(b);
        if (current && !next.has(current.tool.id)) next.set(current.tool.id, queuedRecord(current.tool));
        for (const tool of remaining) next.set(tool.id, queuedRecord(tool));
        return next;
      });
      if (current) {
        const id = current.tool.id;
        try {
          await current.done;
          results.push({ tool: current.tool });
        } catch (e) {
          const text = errorText(e);
          if (text === INSTALL_CANCELLED) pushToast(cancelToast(current.tool, true));
          else results.push({ tool: current.tool, error: text });
        } finally {
          installing.current.delete(id);
          setBusy((b) => without(b, id));
        }
        await reloadLauncher();
      }
      for (const tool of remaining) {
        if (cancelledWhileWaiting.current.delete(tool.id)) continue;
        waitingTurn.current.delete(tool.id);
        const outcome = await runInstall(tool, true, true);
        if (outcome.ok) results.push({ tool });
        else if (!outcome.cancelled) results.push({ tool, error: outcome.error });
      }
      reportStartupUpdates(results);
    };

    const skipStartupUpdates = () => {
      setBoot((b) => (b.skippable ? { ...b, skippable: false } : b));
      skip.current.fire();
    };

    const openPath = async (path: string) => {
      try {
        await call('open_path', { path });
      } catch (e) {
        pushToast({ kind: 'err', title: 'Could not open folder', body: errorText(e) });
      }
    };

    const openUrl = async (url: string) => {
      try {
        await call('open_url', { url });
      } catch (e) {
        pushToast({ kind: 'err', title: 'Could not open that link', body: errorText(e) });
      }
    };

    const setSettings = async (partial: Partial<Settings>) => {
      const current = live.current.launcher;
      if (!current) return;
      const base = current.settings;
      const merged: Settings = {
        updateLauncherOnStart: partial.updateLauncherOnStart ?? base.updateLauncherOnStart,
        updateToolsOnStart: partial.updateToolsOnStart ?? base.updateToolsOnStart,
        closeOnLaunch: partial.closeOnLaunch ?? base.closeOnLaunch,
        agentServer: partial.agentServer ?? base.agentServer,
      };
      try {
        const stored = await call<Settings>('save_settings', { settings: merged });
        setLauncher((l) => (l ? { ...l, settings: stored } : l));
      } catch {
        // silent by design; stored state stays
      }
      if ('agentServer' in partial) {
        try {
          setAgent(await call<AgentState>('agent_state'));
        } catch {
          // no agent state on this launcher
        }
      }
    };

    const updateLauncher = async () => {
      try {
        const offer = await bridge().updater.check();
        if (!offer) {
          pushToast({ kind: 'ok', title: 'Up to date', body: 'Gearloft is current' });
          return;
        }
        pushToast({ kind: 'info', title: 'Installing ' + offer.version });
        await offer.downloadAndInstall();
        await bridge().process.relaunch();
      } catch (e) {
        pushToast({ kind: 'err', title: 'Update check failed', body: errorText(e) });
      }
    };

    const go = (r: Route) => {
      const visited = trail.current;
      if (r.name === 'library') trail.current = [];
      else if (!sameRoute(visited.at(-1), r)) trail.current = [...visited, r].slice(-TRAIL_LIMIT);
      setRoute(r);
    };

    const back = () => {
      trail.current = trail.current.slice(0, -1);
      setRoute(trail.current.at(-1) ?? LIBRARY);
    };

    return {
      go,
      back,
      pushToast,
      dismissToast,
      refresh,
      checkForUpdates,
      install: (tool: CatalogTool | DerivedTool) => install(tool),
      updateAll,
      adopt,
      uninstall,
      launch,
      openPath,
      openUrl,
      setSettings,
      updateLauncher,
      storeCatalog,
      lookForChannel,
      stop,
      stopAndWait,
      confirmStop,
      dismissStop,
      cancelInstall,
      reloadRunning,
      reloadLauncher,
      continueStartupUpdates,
      reportStartupUpdates,
      skipStartupUpdates,
    };
  }, []);

  // The tools that run, looked up while the page can be seen; and the
  // launcher's records read again when the window gets the focus, as another
  // launcher on the same data folder may have changed them.
  useEffect(() => {
    if (!ready) return;
    void ops.reloadRunning();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') void ops.reloadRunning();
    }, RUNNING_POLL_MS);
    const onFocus = () => {
      void ops.reloadLauncher();
      void ops.reloadRunning();
    };
    window.addEventListener('focus', onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [ready, ops]);

  // Progress and agent events, whatever started them.
  useEffect(() => {
    let b: Bridge;
    try {
      b = bridge();
    } catch {
      return;
    }
    const offProgress = b.listen<Progress>('install-progress', ({ payload }) => {
      if (!payload || typeof payload.id !== 'string') return;
      const id = payload.id;
      // Bytes that arrived since the last event are a contact; a repeated
      // count (the "trying again" note after a broken link) is not.
      const before = receivedSoFar.current.get(id) ?? 0;
      let record = payload;
      if (payload.phase === 'downloading') {
        if (payload.received > before) setChannelReachable(true);
        receivedSoFar.current.set(id, payload.received);
        const meter = meters.current.get(id) ?? new RateMeter();
        meters.current.set(id, meter);
        meter.add(performance.now(), payload.received);
        const rate = meter.rate();
        if (rate !== undefined) record = { ...payload, rate };
        if (payload.received > 0) lastDownload.current.set(id, { received: payload.received, total: payload.total });
      } else {
        receivedSoFar.current.delete(id);
        meters.current.delete(id);
        if (payload.phase === 'done') lastDownload.current.delete(id);
      }
      setBusy((current) =>
        payload.phase === 'done' || payload.phase === 'failed' ? without(current, id) : withEntry(current, id, record),
      );
    });
    // The registry changed (this page, an agent, another launcher, the
    // sweep): the library follows at once.
    const offInstalled = b.listen('installed-changed', () => {
      void ops.reloadLauncher();
      void ops.reloadRunning();
    });
    // The switch follows the setting too, whoever changed it (an agent, say).
    const offAgent = b.listen<AgentState>('agent-state', ({ payload }) => {
      setAgent(payload);
      if (typeof payload?.enabled === 'boolean') {
        setLauncher((l) =>
          l && l.settings.agentServer !== payload.enabled
            ? { ...l, settings: { ...l.settings, agentServer: payload.enabled } }
            : l,
        );
      }
    });
    return () => {
      offProgress();
      offInstalled();
      offAgent();
    };
  }, [ops]);

  // Without the channel the page looks again by itself, first after a few
  // seconds and then less and less often, until it answers.
  const channelDown = offline || !channelReachable;
  useEffect(() => {
    if (!ready || !channelDown) return;
    let pause = CHANNEL_LOOK_FIRST_MS;
    let over = false;
    let timer: ReturnType<typeof setTimeout>;
    const look = async () => {
      if (await ops.lookForChannel()) return;
      if (over) return;
      pause = Math.min(pause * 2, CHANNEL_LOOK_LONGEST_MS);
      timer = setTimeout(look, pause);
    };
    timer = setTimeout(look, pause);
    return () => {
      over = true;
      clearTimeout(timer);
    };
  }, [ready, channelDown, ops]);

  // Toast timers end with the page.
  useEffect(() => {
    const timers = toastTimers.current;
    return () => {
      for (const t of timers.values()) clearTimeout(t);
      timers.clear();
    };
  }, []);

  // Boot once per page load.
  useEffect(() => {
    if (booted.current) return;
    booted.current = true;
    void runBoot({
      getBridge: bridge,
      setBoot,
      storeLauncher: setLauncher,
      storeCatalog: ops.storeCatalog,
      storeAgent: setAgent,
      clearProgress: (id) => setBusy((b) => without(b, id)),
      skipRequested: skip.current.promise,
      continueUpdates: (handoff) => void ops.continueStartupUpdates(handoff),
      reportUpdates: ops.reportStartupUpdates,
      showShell: () => {
        setReady(true);
        setLeaving(true);
      },
      hideSplash: () => setSplashVisible(false),
    });
  }, [ops]);

  // Marks the page as fully booted once the boot screen is gone.
  useEffect(() => {
    if (!splashVisible) document.documentElement.dataset.booted = '1';
  }, [splashVisible]);

  // Quiet update checks while the page lives, once booted.
  useEffect(() => {
    if (!ready) return;
    const timer = setInterval(() => void ops.checkForUpdates(true), QUIET_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [ready, ops]);

  // Detection pass on every stored catalog; a pass overtaken by a newer
  // catalog is dropped and stops asking.
  useEffect(() => {
    if (!catalog) return;
    let stale = false;
    void (async () => {
      const found = new Map<string, Detection>();
      for (const entry of catalog.tools ?? []) {
        if (stale) return;
        if (entry.status !== 'available' || !entry.detect) continue;
        try {
          const result = await call<Detection | null>('detect_tool', { tool: entry });
          if (result) found.set(entry.id, result);
        } catch {
          // this entry simply has no detection result
        }
      }
      if (!stale) setDetections(found);
    })();
    return () => {
      stale = true;
    };
  }, [catalog]);

  const value = useMemo<LauncherContextValue>(
    () => ({
      ready,
      splashVisible,
      leaving,
      boot,
      launcher,
      catalog,
      offline,
      channelReachable,
      builtInCatalog,
      busy,
      detections,
      agent,
      tools,
      updateCount,
      route,
      toasts,
      lastCheckedAt,
      checking,
      running,
      starting,
      stopping,
      stopRequest,
      go: ops.go,
      back: ops.back,
      pushToast: ops.pushToast,
      dismissToast: ops.dismissToast,
      refresh: ops.refresh,
      checkForUpdates: ops.checkForUpdates,
      install: ops.install,
      updateAll: ops.updateAll,
      adopt: ops.adopt,
      uninstall: ops.uninstall,
      launch: ops.launch,
      stop: ops.stop,
      stopAndWait: ops.stopAndWait,
      reloadRunning: ops.reloadRunning,
      confirmStop: ops.confirmStop,
      dismissStop: ops.dismissStop,
      skipStartupUpdates: ops.skipStartupUpdates,
      cancelInstall: ops.cancelInstall,
      openPath: ops.openPath,
      openUrl: ops.openUrl,
      setSettings: ops.setSettings,
      updateLauncher: ops.updateLauncher,
    }),
    [ready, splashVisible, leaving, boot, launcher, catalog, offline, channelReachable, builtInCatalog, busy, detections, agent, tools, updateCount, route, toasts, lastCheckedAt, checking, running, starting, stopping, stopRequest, ops],
  );

  return <LauncherContext.Provider value={value}>{children}</LauncherContext.Provider>;
}
