import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UpdaterEvent } from '../bridge';
import { deferred, fakeBridge, type FakeBridge, type Handler } from './testing/fakeBridge';
import { agentOff, answer, entry, launcherState, record } from './testing/fixtures';
import { advance, flush, mount, useFakeClock } from './testing/mount';

function baseHandlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    launcher_state: () => launcherState([]),
    fetch_catalog: () => answer([entry('alpha', '1.0'), entry('beta', '2.0')]),
    agent_state: () => agentOff,
    expand_window: () => null,
    detect_tool: () => null,
    install_tool: () => null,
    ...over,
  };
}

// Background lookups (detection, the tools that run) are left out: they are not boot steps.
const commands = (fake: FakeBridge) => fake.timeline.filter((c) => c !== 'detect_tool' && c !== 'running_tools');
const lineTexts = (m: ReturnType<typeof mount>) => m.current().boot.lines.map((l) => (l.error ? 'ERR ' : '') + l.text);

beforeEach(() => {
  useFakeClock();
  delete document.documentElement.dataset.booted;
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.gearloft;
});

describe('boot sequence', () => {
  it('runs its steps in order and ends with the window expanded', async () => {
    const fake = fakeBridge(baseHandlers());
    const m = mount(fake);
    await advance(3000);
    expect(commands(fake)).toEqual([
      'launcher_state',
      'fetch_catalog',
      'updater.check',
      'agent_state',
      'launcher_state',
      'expand_window',
    ]);
    expect(fake.calls.find((c) => c.cmd === 'fetch_catalog')?.args).toEqual({ force: true });
    expect(fake.calls.find((c) => c.cmd === 'expand_window')?.args).toEqual({
      width: 1120,
      height: 760,
      minWidth: 900,
      minHeight: 620,
    });
    expect(fake.checkOptions).toEqual([{ timeoutMs: 5000 }]);
    expect(lineTexts(m)).toEqual(['Launcher is up to date', 'Catalog loaded. 2 tools']);
    const v = m.current();
    expect(v.boot.phase).toBe('Ready');
    expect(v.ready && v.leaving && !v.splashVisible).toBe(true);
    expect(v.agent).toEqual(agentOff);
    expect(v.catalog?.tools.map((t) => t.id)).toEqual(['alpha', 'beta']);
    expect(document.documentElement.dataset.booted).toBe('1');
  });

  it('runs once when the container is mounted twice in strict mode', async () => {
    const fake = fakeBridge(baseHandlers());
    const m = mount(fake, true);
    await advance(3000);
    expect(commands(fake)).toEqual([
      'launcher_state',
      'fetch_catalog',
      'updater.check',
      'agent_state',
      'launcher_state',
      'expand_window',
    ]);
    expect(lineTexts(m)).toEqual(['Launcher is up to date', 'Catalog loaded. 2 tools']);
    expect(fake.listenerCount('install-progress')).toBe(1);
    expect(fake.listenerCount('agent-state')).toBe(1);
  });

  it('starts the catalog request before the launcher check and waits for it after', async () => {
    const catalog = deferred<unknown>();
    const check = deferred<null>();
    const fake = fakeBridge(baseHandlers({ fetch_catalog: () => catalog.promise }));
    fake.checkUpdate = () => check.promise;
    const m = mount(fake);
    await flush();
    expect(fake.timeline).toEqual(['launcher_state', 'fetch_catalog', 'updater.check']);
    expect(m.current().boot.phase).toBe('Checking for launcher updates');
    check.resolve(null);
    await flush();
    expect(m.current().boot.phase).toBe('Loading tool catalog');
    expect(m.current().catalog).toBeNull();
    catalog.resolve(answer([entry('alpha', '1.0')]));
    await advance(2000);
    expect(lineTexts(m)).toEqual(['Launcher is up to date', 'Catalog loaded. 1 tools']);
  });

  it('skips the launcher check when the setting is off, with the catalog still requested first', async () => {
    const catalog = deferred<unknown>();
    const fake = fakeBridge(
      baseHandlers({
        launcher_state: () => launcherState([], { updateLauncherOnStart: false }),
        fetch_catalog: () => catalog.promise,
      }),
    );
    const m = mount(fake);
    await flush();
    expect(m.current().boot.phase).toBe('Loading tool catalog');
    expect(fake.timeline).toEqual(['launcher_state', 'fetch_catalog']);
    expect(m.history.some((v) => v.boot.phase === 'Checking for launcher updates')).toBe(false);
    catalog.resolve(answer([]));
    await advance(2000);
    expect(fake.timeline).not.toContain('updater.check');
    expect(lineTexts(m)).toEqual(['Catalog loaded. 0 tools']);
  });

  it('keeps the boot screen for 1500 ms after a fast boot, then expands 60 ms after leaving', async () => {
    const fake = fakeBridge(baseHandlers());
    const m = mount(fake);
    await advance(1499);
    expect(m.current().boot.phase).toBe('Ready');
    expect(m.current().ready).toBe(false);
    expect(m.current().leaving).toBe(false);
    await advance(1);
    expect(m.current().ready).toBe(true);
    expect(m.current().leaving).toBe(true);
    expect(m.current().splashVisible).toBe(true);
    expect(fake.timeline).not.toContain('expand_window');
    await advance(59);
    expect(fake.timeline).not.toContain('expand_window');
    await advance(1);
    expect(fake.timeline).toContain('expand_window');
    expect(m.current().splashVisible).toBe(false);
  });

  it('adds no wait after a boot that already took longer', async () => {
    const fake = fakeBridge(
      baseHandlers({ agent_state: () => new Promise((resolve) => setTimeout(() => resolve(agentOff), 4000)) }),
    );
    const m = mount(fake);
    await advance(3999);
    expect(m.current().boot.phase).not.toBe('Ready');
    await advance(1);
    expect(m.current().ready).toBe(true);
    await advance(60);
    expect(m.current().splashVisible).toBe(false);
  });

  it.each<{ label: string; over: Record<string, Handler>; lines: string[] }>([
    {
      label: 'unreadable launcher state',
      over: { launcher_state: () => Promise.reject('Access is denied') },
      lines: [
        'ERR Local state unreadable: Access is denied',
        'Launcher is up to date',
        'Catalog loaded. 2 tools',
      ],
    },
    {
      label: 'offline catalog',
      over: { fetch_catalog: () => answer([entry('alpha', '1.0')], true) },
      lines: ['Launcher is up to date', 'Working offline. Showing the last known catalog'],
    },
    {
      label: 'failed catalog',
      over: { fetch_catalog: () => Promise.reject('no catalog') },
      lines: ['Launcher is up to date', 'ERR Catalog unavailable: no catalog'],
    },
    {
      label: 'failed window expansion',
      over: { expand_window: () => Promise.reject('no window') },
      lines: ['Launcher is up to date', 'Catalog loaded. 2 tools', 'ERR Could not resize the window: no window'],
    },
    {
      label: 'failed agent state and second launcher state',
      over: {
        agent_state: () => Promise.reject('unknown command'),
        launcher_state: (() => {
          let n = 0;
          return () => (n++ === 0 ? launcherState([]) : Promise.reject('gone'));
        })(),
      },
      lines: ['Launcher is up to date', 'Catalog loaded. 2 tools'],
    },
  ])('logs and goes on after $label', async ({ over, lines }) => {
    const fake = fakeBridge(baseHandlers(over));
    const m = mount(fake);
    await advance(3000);
    expect(lineTexts(m)).toEqual(lines);
    expect(m.current().splashVisible).toBe(false);
    expect(fake.timeline).toContain('expand_window');
  });

  it('logs an unreachable update channel as a plain line and goes on', async () => {
    const fake = fakeBridge(baseHandlers());
    fake.checkUpdate = () => Promise.reject('timed out');
    const m = mount(fake);
    await advance(3000);
    expect(m.current().boot.lines).toEqual([
      { text: 'Update channel unreachable. Skipping the launcher check', error: false },
      { text: 'Catalog loaded. 2 tools', error: false },
    ]);
    expect(m.current().splashVisible).toBe(false);
  });

  it('installs an offered launcher update with progress and restarts', async () => {
    const fake = fakeBridge(baseHandlers());
    const step = deferred<void>();
    let report: (e: UpdaterEvent) => void = () => {};
    fake.checkUpdate = async () => ({
      version: '0.5.0',
      downloadAndInstall: async (onEvent) => {
        report = onEvent ?? (() => {});
        await step.promise;
      },
    });
    const m = mount(fake);
    await flush();
    expect(m.current().boot).toMatchObject({ phase: 'Installing launcher 0.5.0', indeterminate: false, received: 0, total: 0 });
    report({ event: 'Started', data: { contentLength: 4000 } });
    report({ event: 'Progress', data: { chunkLength: 1000 } });
    report({ event: 'Progress', data: { chunkLength: 1500 } });
    await flush();
    expect(m.current().boot).toMatchObject({ received: 2500, total: 4000, indeterminate: false });
    report({ event: 'Finished' });
    await flush();
    expect(m.current().boot).toMatchObject({ phase: 'Restarting', indeterminate: true });
    expect(fake.timeline).not.toContain('relaunch');
    step.resolve();
    await advance(3000);
    expect(fake.timeline.at(-1)).toBe('relaunch');
    expect(fake.timeline).not.toContain('expand_window');
    expect(fake.timeline).not.toContain('agent_state');
    expect(m.current().ready).toBe(false);
  });

  it('logs a failed launcher installation as unreachable and goes on', async () => {
    const fake = fakeBridge(baseHandlers());
    fake.checkUpdate = async () => ({
      version: '0.5.0',
      downloadAndInstall: () => Promise.reject('signature mismatch'),
    });
    const m = mount(fake);
    await advance(3000);
    expect(lineTexts(m)).toEqual(['Update channel unreachable. Skipping the launcher check', 'Catalog loaded. 2 tools']);
    expect(fake.timeline).not.toContain('relaunch');
    expect(m.current().splashVisible).toBe(false);
  });
});

describe('start-up tool updates', () => {
  const catalogTools = [
    entry('alpha', '2.0', { downloadSize: 5000 }),
    entry('same', '1.0'),
    entry('mine', '9.0'),
    entry('soon', '3.0', { status: 'coming-soon' }),
    entry('gamma', '1.1'),
  ];
  const installed = [
    record('gamma', '1.0'),
    record('alpha', '1.0'),
    record('same', '1.0.0'),
    record('mine', '1.0', true),
    record('soon', '1.0'),
  ];

  it('updates due tools one after the other in catalog order, with their progress', async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const pending = [first, second];
    const fake = fakeBridge(
      baseHandlers({
        launcher_state: () => launcherState(installed),
        fetch_catalog: () => answer(catalogTools),
        install_tool: () => pending.shift()!.promise,
      }),
    );
    const m = mount(fake);
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'install_tool').map((c) => (c.args?.tool as { id: string }).id)).toEqual([
      'alpha',
    ]);
    expect(m.current().boot).toMatchObject({ phase: 'Updating Alpha to 2.0', indeterminate: false, received: 0, total: 5000 });

    fake.emit('install-progress', { id: 'alpha', phase: 'downloading', received: 1200, total: 0, message: '' });
    fake.emit('install-progress', { id: 'gamma', phase: 'downloading', received: 7, total: 9, message: '' });
    await flush();
    expect(m.current().boot).toMatchObject({ received: 1200, total: 5000, indeterminate: false });
    fake.emit('install-progress', { id: 'alpha', phase: 'verifying', received: 5100, total: 5100, message: '' });
    await flush();
    expect(m.current().boot).toMatchObject({ received: 5100, total: 5100, indeterminate: true });

    first.reject('Package failed its checksum. Nothing was installed');
    await flush();
    expect(m.current().boot.phase).toBe('Updating Gamma to 1.1');
    expect(fake.calls.filter((c) => c.cmd === 'install_tool')).toHaveLength(2);
    // the boot's own subscription ends with the first tool's update
    expect(fake.listenerCount('install-progress')).toBe(2);

    second.resolve(record('gamma', '1.1'));
    await advance(3000);
    expect(fake.calls.filter((c) => c.cmd === 'install_tool').map((c) => (c.args?.tool as { id: string }).id)).toEqual([
      'alpha',
      'gamma',
    ]);
    expect(lineTexts(m)).toEqual([
      'Launcher is up to date',
      'Catalog loaded. 5 tools',
      'ERR Alpha update failed: Package failed its checksum. Nothing was installed',
      'Gamma updated to 1.1',
    ]);
    expect(fake.listenerCount('install-progress')).toBe(1);
    // Once the library shows: what was updated in one toast, each failure in its own.
    expect(m.current().toasts.map(({ kind, title, body, sticky }) => ({ kind, title, body, sticky }))).toEqual([
      { kind: 'ok', title: 'Updated Gamma to 1.1', body: undefined, sticky: undefined },
      { kind: 'err', title: 'Alpha update failed', body: 'Package failed its checksum. Nothing was installed', sticky: true },
    ]);
    expect(m.current().busy).toEqual(new Map());
    expect(commands(fake).slice(-4)).toEqual(['install_tool', 'agent_state', 'launcher_state', 'expand_window']);
  });

  describe('moved to the library with Skip', () => {
    function skipping() {
      const runs = new Map<string, ReturnType<typeof deferred<unknown>>>();
      const fake = fakeBridge(
        baseHandlers({
          launcher_state: () => launcherState(installed),
          fetch_catalog: () => answer(catalogTools),
          install_tool: (args) => {
            const d = deferred<unknown>();
            runs.set((args?.tool as { id: string }).id, d);
            return d.promise;
          },
          cancel_install: () => true,
        }),
      );
      return { fake, runs };
    }
    const installs = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'install_tool').map((c) => (c.args?.tool as { id: string }).id);

    it('offers Skip only while tools update; boot then ends at once and the updates go on', async () => {
      const { fake, runs } = skipping();
      const m = mount(fake);
      expect(m.current().boot.skippable).toBe(false);
      await flush();
      expect(m.current().boot).toMatchObject({ phase: 'Updating Alpha to 2.0', skippable: true });
      fake.emit('install-progress', { id: 'alpha', phase: 'downloading', received: 1000, total: 5000, message: '' });
      m.current().skipStartupUpdates();
      await advance(2000);
      // the library is up while Alpha's install still runs
      expect(m.current().splashVisible).toBe(false);
      expect(m.current().boot.skippable).toBe(false);
      expect(lineTexts(m).at(-1)).toBe('Tool updates go on in the library');
      expect(installs(fake)).toEqual(['alpha']);
      // each with its own progress on its tile: the running one as the events say, the next queued
      expect(m.current().busy.get('alpha')).toMatchObject({ phase: 'downloading', received: 1000 });
      expect(m.current().busy.get('gamma')).toMatchObject({ phase: 'queued', message: 'Queued' });
      expect(m.current().toasts).toEqual([]);

      runs.get('alpha')!.resolve(record('alpha', '2.0'));
      await flush();
      expect(m.current().busy.has('alpha')).toBe(false);
      expect(installs(fake)).toEqual(['alpha', 'gamma']);
      // a second click cannot start what is queued or running
      await m.current().install(m.current().tools.find((t) => t.id === 'gamma')!);
      expect(installs(fake)).toEqual(['alpha', 'gamma']);
      runs.get('gamma')!.reject('Package failed its checksum. Nothing was installed');
      await flush();
      expect(m.current().busy).toEqual(new Map());
      expect(m.current().toasts.map(({ kind, title, body }) => ({ kind, title, body }))).toEqual([
        { kind: 'ok', title: 'Updated Alpha to 2.0', body: undefined },
        { kind: 'err', title: 'Gamma update failed', body: 'Package failed its checksum. Nothing was installed' },
      ]);
    });

    it('a queued update cancelled in the library never starts', async () => {
      const { fake, runs } = skipping();
      const m = mount(fake);
      await flush();
      m.current().skipStartupUpdates();
      await advance(2000);
      await m.current().cancelInstall('gamma');
      await flush();
      expect(m.current().busy.has('gamma')).toBe(false);
      expect(fake.calls.filter((c) => c.cmd === 'cancel_install')).toEqual([]);
      runs.get('alpha')!.resolve(record('alpha', '2.0'));
      await flush();
      expect(installs(fake)).toEqual(['alpha']);
      expect(m.current().toasts.map(({ title, body }) => ({ title, body }))).toEqual([
        { title: 'Gamma was not updated', body: 'Cancelled. Nothing was changed' },
        { title: 'Updated Alpha to 2.0', body: undefined },
      ]);
    });

    it('a Skip after the last update has begun hands that one over alone', async () => {
      const { fake, runs } = skipping();
      const m = mount(fake);
      await flush();
      runs.get('alpha')!.resolve(record('alpha', '2.0'));
      await flush();
      expect(m.current().boot.phase).toBe('Updating Gamma to 1.1');
      m.current().skipStartupUpdates();
      await advance(2000);
      expect(m.current().splashVisible).toBe(false);
      expect(m.current().busy.get('gamma')).toMatchObject({ phase: 'queued' });
      runs.get('gamma')!.resolve(record('gamma', '1.1'));
      await flush();
      expect(installs(fake)).toEqual(['alpha', 'gamma']);
      expect(m.current().toasts.map((t) => t.title)).toEqual(['Updated Alpha to 2.0 and Gamma to 1.1']);
    });
  });

  it.each([
    ['the setting is off', launcherState(installed, { updateToolsOnStart: false }), () => answer(catalogTools)],
    ['no launcher state', undefined, () => answer(catalogTools)],
    ['no catalog', launcherState(installed), () => Promise.reject('no catalog')],
  ])('updates nothing when %s', async (_label, state, catalog) => {
    const fake = fakeBridge(
      baseHandlers({
        launcher_state: () => (state ? state : Promise.reject('unreadable')),
        fetch_catalog: catalog,
      }),
    );
    const m = mount(fake);
    await advance(3000);
    expect(fake.timeline).not.toContain('install_tool');
    expect(m.current().splashVisible).toBe(false);
  });
});
