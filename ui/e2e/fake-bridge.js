// Stand-in for the launcher bridge, injected before the page's scripts.
// It keeps launcher state like the native side would (settings saved,
// records added and removed, tools that run, downloads that keep their part
// on a cancel) and records every call in window.__calls. window.__state is
// that state, for a test to change as an agent or the network would.
// Exported as a function so the runner can pass it to addInitScript with a
// scenario argument.

export function installFakeBridge(scenario) {
  const state = JSON.parse(JSON.stringify(scenario));
  state.running = state.running ?? {};
  window.__state = state;
  const listeners = new Map();
  const calls = [];
  window.__calls = calls;
  window.__dialogAnswer = null;
  // a scenario may make the first install fail
  window.__failNextInstall = state.failNextInstall ?? null;
  window.__emit = (event, payload) => {
    for (const fn of listeners.get(event) ?? []) fn({ event, payload });
  };
  // installs wait for the test to release them when holdInstalls is set
  window.__pending = [];
  window.__releaseInstalls = () => {
    for (const done of window.__pending.splice(0)) done();
  };
  // The registry changed outside the page (an agent, another launcher).
  window.__registryChanged = (change) => {
    change(state);
    window.__emit('installed-changed', {});
  };

  const MB = 1048576;
  const progress = (id, phase, received, total, message = '') =>
    window.__emit('install-progress', { id, phase, received, total, message });
  // tool id -> bytes of its download kept after a cancel; the next try goes on from there
  const kept = new Map();
  // tool id -> how to stop its throttled download
  const downloads = new Map();

  // With `throttle` (bytes a second), a download sends its progress every
  // 120 ms as the launcher does, and a cancel keeps what arrived.
  const throttledDownload = (tool) =>
    new Promise((resolve, reject) => {
      const total = tool.downloadSize || 15 * MB;
      let received = kept.get(tool.id) ?? 0;
      const first = received > 0 ? `Resuming at ${Math.round((received / total) * 100)} %` : 'Downloading package';
      progress(tool.id, 'downloading', received, total, first);
      const started = Date.now();
      const from = received;
      const timer = setInterval(() => {
        received = Math.min(total, from + ((Date.now() - started) / 1000) * state.throttle);
        progress(tool.id, 'downloading', received, total, first);
        if (received >= total) {
          clearInterval(timer);
          downloads.delete(tool.id);
          kept.delete(tool.id);
          resolve();
        }
      }, 120);
      downloads.set(tool.id, () => {
        clearInterval(timer);
        downloads.delete(tool.id);
        kept.set(tool.id, received);
        progress(tool.id, 'failed', 0, 0);
        reject('Install cancelled. Nothing was changed');
      });
    });

  const launcherState = () => ({
    version: state.version,
    rootDir: '/home/u/.local/share/Gearloft',
    toolsDir: '/home/u/.local/share/Gearloft/tools',
    settings: { ...state.settings },
    installed: state.installed.map((r) => ({ ...r })),
  });

  // detections by tool id; `detectionList` holds [id, result] pairs for ids
  // that an object literal cannot carry as keys (such as "__proto__")
  const detections = new Map([...Object.entries(state.detections ?? {}), ...(state.detectionList ?? [])]);

  const handlers = {
    launcher_state: () => launcherState(),
    fetch_catalog: () => {
      const answer = {
        catalog: { schema: 1, tools: state.tools.filter((t) => t.id !== window.__dropTool) },
        offline: !!state.offline,
        fetchedAt: 0,
      };
      // held while the test sets __holdCatalog, until it calls __releaseCatalog
      if (!window.__holdCatalog) return answer;
      return new Promise((done) => (window.__releaseCatalog = () => done(answer)));
    },
    save_settings: ({ settings }) => {
      // like the native switch: a changed agentServer brings a new agent state
      if (state.agentAfterSwitch && settings.agentServer !== state.settings.agentServer)
        state.agent = state.agentAfterSwitch[settings.agentServer ? 'on' : 'off'];
      state.settings = { ...settings };
      return { ...settings };
    },
    agent_state: () => {
      if (!state.agent) throw 'agent_state is not available';
      return state.agent;
    },
    detect_tool: ({ tool }) => detections.get(tool.id) ?? null,
    install_tool: ({ tool }) =>
      new Promise((resolve, reject) => {
        // Its files cannot be replaced while it runs.
        if (state.running[tool.id]) {
          reject(`${tool.name} is running. Close it, then try again`);
          return;
        }
        // A test may make the next install fail with a given text.
        if (window.__failNextInstall) {
          const text = window.__failNextInstall;
          window.__failNextInstall = null;
          reject(text);
          return;
        }
        const finish = () => {
          const rec = {
            id: tool.id,
            version: tool.version,
            path: '/home/u/.local/share/Gearloft/tools/' + tool.id,
            exe: tool.exe,
            external: false,
            installedAt: 2000000000,
            sizeOnDisk: 1000,
          };
          state.installed = state.installed.filter((r) => r.id !== tool.id).concat([rec]);
          resolve(rec);
        };
        if (state.throttle) throttledDownload(tool).then(finish, reject);
        else if (state.holdInstalls) window.__pending.push(finish);
        else finish();
      }),
    adopt_tool: ({ tool, path, version }) => {
      const rec = {
        id: tool.id,
        version: version ?? '',
        path: path.slice(0, path.lastIndexOf('/')),
        exe: path.slice(path.lastIndexOf('/') + 1),
        external: true,
        installedAt: 2000000001,
        sizeOnDisk: 0,
      };
      state.installed = state.installed.filter((r) => r.id !== tool.id).concat([rec]);
      return rec;
    },
    uninstall_tool: ({ id }) => {
      if (state.running[id]) throw 'Could not remove the folder, is the tool running?';
      state.installed = state.installed.filter((r) => r.id !== id);
      return null;
    },
    launch_tool: ({ id }) => {
      if (!state.installed.some((r) => r.id === id)) throw 'That tool is not installed';
      return null;
    },
    running_tools: () => ({ ...state.running }),
    // The tool ends a moment after it was asked to, as a real one would.
    quit_tool: ({ id }) => {
      const rec = state.installed.find((r) => r.id === id);
      if (!rec) throw 'That tool is not installed';
      if (!state.running[id]) throw `${rec.exe} is not running`;
      setTimeout(() => delete state.running[id], state.quitDelayMs ?? 400);
      return { image: rec.exe, forced: false };
    },
    cancel_install: ({ id }) => {
      downloads.get(id)?.();
      return true;
    },
    open_path: () => null,
    open_url: () => null,
    expand_window: () => null,
  };

  const record = (cmd, args) => calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });

  window.gearloft = {
    invoke(cmd, args) {
      record(cmd, args);
      const h = handlers[cmd];
      if (!h) return Promise.reject('unknown command: ' + cmd);
      try {
        return Promise.resolve(h(args ?? {}));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
    window: {
      close: async () => record('window.close'),
      hide: async () => record('window.hide'),
      show: async () => record('window.show'),
      minimize: async () => record('window.minimize'),
      toggleMaximize: async () => {
        record('window.toggleMaximize');
        state.maximized = !state.maximized;
        window.__emit('window-resized', { width: 1120, height: 760 });
      },
      startDragging: async () => record('window.startDragging'),
      setFocus: async () => record('window.setFocus'),
      isMaximized: async () => !!state.maximized,
      onResized(fn) {
        if (!listeners.has('window-resized')) listeners.set('window-resized', new Set());
        const entry = (e) => fn({ payload: e.payload });
        listeners.get('window-resized').add(entry);
        return () => listeners.get('window-resized').delete(entry);
      },
    },
    dialog: {
      open: async (options) => {
        record('dialog.open', options);
        return window.__dialogAnswer;
      },
    },
    process: { relaunch: async () => record('process.relaunch') },
    updater: {
      check: async (options) => {
        record('updater.check', options ?? null);
        if (window.__holdUpdater) await new Promise((done) => (window.__releaseUpdater = done));
        return null;
      },
    },
  };
}
