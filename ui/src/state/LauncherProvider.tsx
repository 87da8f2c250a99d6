// The page's central state container. Every screen reads it through
// useLauncher(); it boots the launcher, keeps the native records, derives each
// tool's state and runs the user's operations with their toasts.

import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { bridge, type Bridge } from '../bridge';
import { QUIET_CHECK_INTERVAL_MS, TOAST_LIFE_MS } from '../lib/constants';
import { channelContactOf, errorText } from '../lib/format';
import { deriveTools, pendingUpdates, updatesToastTitle } from '../lib/tools';
import { runBoot } from './boot';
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
  Toast,
  ToastInput,
} from './types';

const LauncherContext = createContext<LauncherContextValue | null>(null);

export function useLauncher(): LauncherContextValue {
  const value = useContext(LauncherContext);
  if (!value) throw new Error('useLauncher used outside LauncherProvider');
  return value;
}

const initialBoot: BootState = { phase: 'Starting', lines: [], received: 0, total: 0, indeterminate: true };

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

const NO_PROGRESS: ReadonlyMap<string, Progress> = new Map();
const NO_DETECTIONS: ReadonlyMap<string, Detection> = new Map();

const sameToast = (a: ToastInput, b: ToastInput) => a.kind === b.kind && a.title === b.title && (a.body ?? '') === (b.body ?? '');

const call = async <T,>(cmd: string, args?: Record<string, unknown>) => bridge().invoke<T>(cmd, args);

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
  | 'cancelInstall'
  | 'openPath'
  | 'openUrl'
  | 'setSettings'
  | 'updateLauncher'
> & { storeCatalog: (answer: CatalogAnswer) => void; reloadRunning: () => Promise<void>; reloadLauncher: () => Promise<void> };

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

  const tools = useMemo(
    () => deriveTools(catalog?.tools, launcher?.installed, busy, detections),
    [catalog, launcher, busy, detections],
  );
  const updateCount = useMemo(() => tools.filter((t) => t.state === 'update-available').length, [tools]);

  // Operations are made once and read the latest state through this ref.
  const live = useRef({ launcher, tools, busy, toasts, running, starting });
  live.current = { launcher, tools, busy, toasts, running, starting };

  const booted = useRef(false);
  const toastSeq = useRef(0);
  // toast id -> its removal timer
  const toastTimers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  // Ids whose install command this page started and that has not returned;
  // read synchronously, so a second click in the same tick is caught too.
  const installing = useRef(new Set<string>());
  const userCheck = useRef(false);
  // tool id -> bytes its download had at its latest progress event
  const receivedSoFar = useRef(new Map<string, number>());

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
    // replaces it, so the message shows once and lives on from now.
    const pushToast = (toast: ToastInput) => {
      const id = ++toastSeq.current;
      for (const old of live.current.toasts) {
        if (sameToast(old, toast)) stopTimer(old.id);
      }
      setToasts((list) => [...list.filter((t) => !sameToast(t, toast)), { ...toast, id }]);
      if (toast.sticky) return id;
      const timer = setTimeout(() => {
        toastTimers.current.delete(id);
        setToasts((list) => list.filter((t) => t.id !== id));
      }, TOAST_LIFE_MS);
      toastTimers.current.set(id, timer);
      return id;
    };

    const storeCatalog = (answer: CatalogAnswer) => {
      setCatalog(answer.catalog);
      setOffline(!!answer.offline);
      setChannelReachable(!answer.offline);
      setBuiltInCatalog(!!answer.offline && answer.source === 'seed');
    };

    const reloadLauncher = async () => {
      try {
        setLauncher(await call<LauncherState>('launcher_state'));
      } catch {
        // the earlier state stays
      }
    };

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

    // A tool that already has a progress entry, or whose install command is
    // still running, is not installed a second time.
    const install = async (tool: CatalogTool | DerivedTool) => {
      const id = tool.id;
      if (installing.current.has(id) || live.current.busy.has(id)) return;
      installing.current.add(id);
      setBusy((b) =>
        withEntry(b, id, { id, phase: 'queued', received: 0, total: tool.downloadSize ?? 0, message: 'Queued' }),
      );
      try {
        await call('install_tool', { tool });
        await reloadLauncher();
        pushToast({ kind: 'ok', title: tool.name + ' is ready', body: 'Version ' + tool.version + ' installed' });
      } catch (e) {
        const text = errorText(e);
        const contact = channelContactOf(text);
        if (contact !== undefined) setChannelReachable(contact);
        if (text === INSTALL_CANCELLED) pushToast({ kind: 'info', title: tool.name + ' was not installed', body: 'Cancelled. Nothing was changed' });
        // A failed install stays on screen until dismissed, with a way to try again.
        else
          pushToast({
            kind: 'err',
            title: tool.name + ' failed',
            body: text,
            sticky: true,
            action: { label: 'Retry', run: () => void install(tool) },
          });
      } finally {
        installing.current.delete(id);
        setBusy((b) => without(b, id));
      }
    };

    const updateAll = async () => {
      const due = live.current.tools.filter((t) => t.state === 'update-available');
      for (const tool of due) await install(tool);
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
        });
      } catch (e) {
        pushToast({ kind: 'err', title: 'Could not connect it', body: errorText(e) });
      }
    };

    const uninstall = async (id: string) => {
      try {
        await call('uninstall_tool', { id });
        await reloadLauncher();
        pushToast({ kind: 'info', title: 'Removed', body: id + ' was uninstalled' });
      } catch (e) {
        pushToast({ kind: 'err', title: 'Uninstall failed', body: errorText(e) });
      }
    };

    const reloadRunning = async () => {
      try {
        const found = await call<Record<string, number>>('running_tools');
        const next = new Map(Object.entries(found ?? {}).filter(([, pid]) => typeof pid === 'number'));
        setRunning((current) =>
          current.size === next.size && [...next].every(([id, pid]) => current.get(id) === pid) ? current : next,
        );
      } catch {
        // a launcher without the command: nothing is known to run
      }
    };

    // A tool that is starting or runs is not started a second time.
    const launch = async (id: string) => {
      const { running: now, starting: pending } = live.current;
      if (now.has(id) || pending.has(id)) return;
      live.current.starting = new Set(pending).add(id);
      setStarting((s) => new Set(s).add(id));
      try {
        await call('launch_tool', { id });
        pushToast({ kind: 'info', title: 'Starting', body: id });
        await reloadRunning();
      } catch (e) {
        pushToast({ kind: 'err', title: 'Could not start', body: errorText(e) });
      } finally {
        setStarting((s) => {
          const next = new Set(s);
          next.delete(id);
          return next;
        });
      }
    };

    const stop = async (id: string) => {
      try {
        await call('quit_tool', { id });
        pushToast({ kind: 'info', title: 'Stopping', body: id });
      } catch (e) {
        pushToast({ kind: 'err', title: 'Could not stop it', body: errorText(e) });
      }
      await reloadRunning();
    };

    // The install ends by itself with "cancelled" once the launcher has
    // stopped it; the install's own handler then clears its progress.
    const cancelInstall = async (id: string) => {
      try {
        await call('cancel_install', { id });
      } catch (e) {
        pushToast({ kind: 'err', title: 'Could not cancel', body: errorText(e) });
      }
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
      install,
      updateAll,
      adopt,
      uninstall,
      launch,
      openPath,
      openUrl,
      setSettings,
      updateLauncher,
      storeCatalog,
      stop,
      cancelInstall,
      reloadRunning,
      reloadLauncher,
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
      // Bytes that arrived since the last event are a contact; a repeated
      // count (the "trying again" note after a broken link) is not.
      const before = receivedSoFar.current.get(payload.id) ?? 0;
      if (payload.phase === 'downloading') {
        if (payload.received > before) setChannelReachable(true);
        receivedSoFar.current.set(payload.id, payload.received);
      } else {
        receivedSoFar.current.delete(payload.id);
      }
      setBusy((current) =>
        payload.phase === 'done' || payload.phase === 'failed'
          ? without(current, payload.id)
          : withEntry(current, payload.id, payload),
      );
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
      offAgent();
    };
  }, []);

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
      cancelInstall: ops.cancelInstall,
      openPath: ops.openPath,
      openUrl: ops.openUrl,
      setSettings: ops.setSettings,
      updateLauncher: ops.updateLauncher,
    }),
    [ready, splashVisible, leaving, boot, launcher, catalog, offline, channelReachable, builtInCatalog, busy, detections, agent, tools, updateCount, route, toasts, lastCheckedAt, checking, running, starting, ops],
  );

  return <LauncherContext.Provider value={value}>{children}</LauncherContext.Provider>;
}
