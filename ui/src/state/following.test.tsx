// The state container keeping up with the world outside the page: registry
// changes, tools that run, a channel that comes and goes, downloads whose
// pace is shown, and toasts that follow each tool.

import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fakeBridge, type FakeBridge, type Handler } from './testing/fakeBridge';
import { agentOff, answer, entry, launcherState, record } from './testing/fixtures';
import { advance, booted, flush, mount, toastsOf, useFakeClock, type Mounted } from './testing/mount';
import type { InstalledTool } from './types';

const MB = 1048576;
const quiet = { updateLauncherOnStart: false, updateToolsOnStart: false };

function handlers(installed: InstalledTool[] = [], over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    launcher_state: () => launcherState(installed, quiet),
    fetch_catalog: () => answer([entry('alpha', '2.0', { downloadSize: 10 * MB }), entry('beta', '1.0')]),
    agent_state: () => agentOff,
    expand_window: () => null,
    detect_tool: () => null,
    running_tools: () => ({}),
    ...over,
  };
}

const count = (fake: FakeBridge, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length;
const stateOf = (m: Mounted, id: string) => m.current().tools.find((t) => t.id === id)?.state;

beforeEach(() => useFakeClock());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.gearloft;
});

describe('registry changes made elsewhere', () => {
  it('reloads the launcher state on "installed-changed", one read at a time plus one after', async () => {
    let installed: InstalledTool[] = [];
    const reads: ReturnType<typeof deferred<unknown>>[] = [];
    const fake = fakeBridge(handlers([], { launcher_state: () => launcherState(installed, quiet) }));
    const m = await booted(fake);
    expect(stateOf(m, 'alpha')).toBe('not-installed');
    // an agent installed alpha
    installed = [record('alpha', '2.0')];
    fake.handlers.launcher_state = () => {
      const d = deferred<unknown>();
      reads.push(d);
      return d.promise;
    };
    fake.emit('installed-changed', {});
    fake.emit('installed-changed', {});
    fake.emit('installed-changed', {});
    await flush();
    expect(reads).toHaveLength(1);
    reads[0].resolve(launcherState(installed, quiet));
    await flush();
    expect(stateOf(m, 'alpha')).toBe('installed');
    // the trailing read, for the events that came while the first ran
    expect(reads).toHaveLength(2);
    installed = [];
    reads[1].resolve(launcherState(installed, quiet));
    await flush();
    expect(reads).toHaveLength(2);
    expect(stateOf(m, 'alpha')).toBe('not-installed');
  });

  it.each([
    {
      label: 'a tool removed elsewhere says so and shows as it is',
      after: [] as InstalledTool[],
      toast: {
        kind: 'info',
        title: 'Alpha is no longer installed',
        body: 'It was removed outside this window. The library now shows it as it is.',
      },
      state: 'not-installed',
    },
    {
      label: 'a tool still installed reports the failure',
      after: [record('alpha', '2.0')],
      toast: { kind: 'err', title: 'Could not start', body: 'That tool is not installed' },
      state: 'installed',
    },
  ])('launch refused: $label', async ({ after, toast, state }) => {
    const fake = fakeBridge(handlers([record('alpha', '2.0')], { launch_tool: () => Promise.reject('That tool is not installed') }));
    const m = await booted(fake);
    fake.handlers.launcher_state = () => launcherState(after, quiet);
    await m.current().launch('alpha');
    await flush();
    expect(fake.timeline).toEqual(['launch_tool', 'launcher_state']);
    expect(toastsOf(m)).toEqual([toast]);
    expect(stateOf(m, 'alpha')).toBe(state);
  });
});

describe('a tool that runs guards its own update', () => {
  function running(initial: Record<string, number>) {
    let now = { ...initial };
    const fake = fakeBridge(
      handlers([record('alpha', '1.0'), record('beta', '0.9')], {
        running_tools: () => now,
        install_tool: ({ tool } = {}) => record((tool as { id: string }).id, '2.0'),
      }),
    );
    return { fake, set: (next: Record<string, number>) => (now = next) };
  }

  it('asks before an update, and Stop ends it, waits for the end, then updates', async () => {
    const { fake, set } = running({ alpha: 40 });
    // The tool ends a little after it was asked to.
    fake.handlers.quit_tool = () => {
      setTimeout(() => set({}), 600);
      return { image: 'alpha', forced: false };
    };
    const m = await booted(fake);
    await m.current().install(m.current().tools[0]);
    await flush();
    expect(count(fake, 'install_tool')).toBe(0);
    expect(m.current().busy.size).toBe(0);
    expect(m.current().stopRequest).toEqual({
      action: 'update',
      tools: [{ id: 'alpha', name: 'Alpha' }],
      tool: expect.objectContaining({ id: 'alpha' }),
    });
    const going = m.current().confirmStop();
    await flush();
    expect(m.current().stopRequest).toBeNull();
    expect(m.current().stopping.has('alpha')).toBe(true);
    expect(fake.calls.filter((c) => c.cmd === 'quit_tool').map((c) => c.args)).toEqual([{ id: 'alpha' }]);
    expect(count(fake, 'install_tool')).toBe(0);
    await advance(1000);
    await going;
    await flush();
    expect(m.current().stopping.size).toBe(0);
    expect(count(fake, 'install_tool')).toBe(1);
    expect(toastsOf(m)).toEqual([{ kind: 'ok', title: 'Alpha is ready', body: 'Version 2.0 installed' }]);
  });

  it('leaves everything as it was when the dialog is dismissed', async () => {
    const { fake } = running({ alpha: 40 });
    const m = await booted(fake);
    await m.current().install(m.current().tools[0]);
    await flush();
    m.current().dismissStop();
    await flush();
    expect(m.current().stopRequest).toBeNull();
    expect(count(fake, 'quit_tool') + count(fake, 'install_tool')).toBe(0);
  });

  it('gives up when the tool does not end, and updates nothing', async () => {
    const { fake } = running({ alpha: 40 });
    fake.handlers.quit_tool = () => ({ image: 'alpha', forced: false });
    const m = await booted(fake);
    await m.current().install(m.current().tools[0]);
    await flush();
    const going = m.current().confirmStop();
    await advance(9000);
    expect(m.current().stopping.has('alpha')).toBe(true);
    await advance(1500);
    await going;
    expect(m.current().stopping.size).toBe(0);
    expect(count(fake, 'install_tool')).toBe(0);
    expect(toastsOf(m)).toEqual([
      { kind: 'err', title: 'Alpha is still running', body: 'It did not close when asked. Close it yourself, then try again.' },
    ]);
  });

  it('asks once for every tool that runs before Update all', async () => {
    const { fake, set } = running({ alpha: 40, beta: 41 });
    fake.handlers.fetch_catalog = () => answer([entry('alpha', '2.0'), entry('beta', '1.0')]);
    fake.handlers.quit_tool = () => ({ image: 'x', forced: false });
    const m = await booted(fake);
    await m.current().updateAll();
    await flush();
    expect(m.current().stopRequest).toEqual({
      action: 'update-all',
      tools: [
        { id: 'alpha', name: 'Alpha' },
        { id: 'beta', name: 'Beta' },
      ],
    });
    set({});
    await m.current().confirmStop();
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'quit_tool').map((c) => c.args)).toEqual([{ id: 'alpha' }, { id: 'beta' }]);
    expect(fake.calls.filter((c) => c.cmd === 'install_tool').map((c) => (c.args?.tool as { id: string }).id)).toEqual([
      'alpha',
      'beta',
    ]);
  });

  it('a swap refused because the tool runs offers Retry, which asks to stop it', async () => {
    const { fake, set } = running({});
    let refuse = true;
    fake.handlers.install_tool = () => {
      if (!refuse) return record('alpha', '2.0');
      set({ alpha: 50 });
      return Promise.reject('Alpha is running. Close it to update');
    };
    const m = await booted(fake);
    await m.current().install(m.current().tools[0]);
    await flush();
    expect(toastsOf(m)).toEqual([{ kind: 'err', title: 'Alpha failed', body: 'Alpha is running. Close it to update' }]);
    // the failure brings the running mark at once, not at the next poll
    expect(m.current().running.has('alpha')).toBe(true);
    refuse = false;
    m.current().toasts[0].action!.run();
    await flush();
    expect(count(fake, 'install_tool')).toBe(1);
    expect(m.current().stopRequest?.tools).toEqual([{ id: 'alpha', name: 'Alpha' }]);
    set({});
    await m.current().confirmStop();
    await flush();
    expect(count(fake, 'install_tool')).toBe(2);
    expect(toastsOf(m)).toEqual([{ kind: 'ok', title: 'Alpha is ready', body: 'Version 2.0 installed' }]);
  });
});

describe('without the channel', () => {
  function offlineFake(over: Record<string, Handler> = {}) {
    let online = false;
    const fake = fakeBridge(
      handlers([], {
        fetch_catalog: () => answer([entry('alpha', '2.0'), entry('beta', '1.0')], !online),
        install_tool: () => record('alpha', '2.0'),
        ...over,
      }),
    );
    return { fake, setOnline: (v: boolean) => (online = v) };
  }

  it('looks again after 5 s, doubling to 60 s, until the channel answers', async () => {
    const { fake, setOnline } = offlineFake();
    const m = await booted(fake);
    expect(m.current().channelReachable).toBe(false);
    // boot ended at 2 s; the looks come 5, 10, 20, 40, 60 and 60 s apart
    const looks: number[] = [];
    let t = 0;
    for (const pause of [5000, 10000, 20000, 40000, 60000, 60000]) {
      await advance(pause - 1);
      expect(count(fake, 'fetch_catalog'), `before the look at ${t + pause}`).toBe(looks.length);
      await advance(1);
      t += pause;
      looks.push(t);
      expect(count(fake, 'fetch_catalog'), `at ${t}`).toBe(looks.length);
    }
    expect(fake.calls.filter((c) => c.cmd === 'fetch_catalog').every((c) => c.args?.force === true)).toBe(true);
    expect(m.current().toasts).toEqual([]);
    setOnline(true);
    await advance(60000);
    expect(m.current().channelReachable).toBe(true);
    expect(m.current().offline).toBe(false);
    const after = count(fake, 'fetch_catalog');
    await advance(300000);
    expect(count(fake, 'fetch_catalog')).toBe(after);
  });

  it('starts over at 5 s when the channel goes away again', async () => {
    const { fake, setOnline } = offlineFake();
    const m = await booted(fake);
    setOnline(true);
    await advance(5000);
    expect(m.current().channelReachable).toBe(true);
    setOnline(false);
    await m.current().refresh(true);
    await flush();
    expect(m.current().channelReachable).toBe(false);
    const before = count(fake, 'fetch_catalog');
    await advance(5000);
    expect(count(fake, 'fetch_catalog')).toBe(before + 1);
  });

  it.each([
    { label: 'Install', run: (m: Mounted) => m.current().install(m.current().tools[1]), body: 'Installing' },
    { label: 'Update all', run: (m: Mounted) => m.current().updateAll(), body: 'Updating' },
  ])('$label looks once, then says "You are offline" and tries nothing', async ({ run, body }) => {
    const { fake, setOnline } = offlineFake({ launcher_state: () => launcherState([record('alpha', '1.0')], quiet) });
    const m = await booted(fake);
    await run(m);
    await flush();
    expect(fake.timeline.filter((c) => c !== 'running_tools')).toEqual(['fetch_catalog']);
    expect(toastsOf(m)).toEqual([
      {
        kind: 'err',
        title: 'You are offline',
        body: `${body} needs the channel. The launcher keeps looking for it and shows the last known catalog meanwhile.`,
      },
    ]);
    expect(m.current().busy.size).toBe(0);
    // the last known catalog stays on show
    expect(m.current().tools.map((t) => t.id)).toEqual(['alpha', 'beta']);
    // once the channel answers, the notice goes
    setOnline(true);
    await advance(5000);
    expect(m.current().channelReachable).toBe(true);
    expect(m.current().toasts).toEqual([]);
  });

  it('installs right away when the channel is back at the click', async () => {
    const { fake, setOnline } = offlineFake();
    const m = await booted(fake);
    setOnline(true);
    const done = m.current().install(m.current().tools[1]);
    await flush();
    expect(fake.timeline.filter((c) => c !== 'running_tools').slice(0, 2)).toEqual(['fetch_catalog', 'install_tool']);
    await done;
    await flush();
    expect(m.current().channelReachable).toBe(true);
    expect(toastsOf(m)).toEqual([{ kind: 'ok', title: 'Beta is ready', body: 'Version 1.0 installed' }]);
  });
});

describe('download pace and a cancelled download', () => {
  const progress = (received: number, total = 10 * MB, message = '') =>
    ({ id: 'alpha', phase: 'downloading', received, total, message }) as const;

  it('shows the rate only once it has watched long enough, smoothed over the last seconds', async () => {
    const run = deferred<unknown>();
    const fake = fakeBridge(handlers([], { install_tool: () => run.promise }));
    const m = await booted(fake);
    void m.current().install(m.current().tools[0]);
    await flush();
    // 1 MB a second, an event every 250 ms
    const rates: (number | undefined)[] = [];
    for (let k = 0; k <= 12; k++) {
      fake.emit('install-progress', progress((k * MB) / 4));
      await flush();
      rates.push(m.current().busy.get('alpha')?.rate);
      await advance(250);
    }
    // nothing for the first 1.5 s, then the steady rate
    expect(rates.slice(0, 6).every((r) => r === undefined)).toBe(true);
    for (const r of rates.slice(6)) expect(r! / MB).toBeCloseTo(1, 2);
    // another phase has no rate; a download after it starts its own watch
    fake.emit('install-progress', { ...progress(0, 0), phase: 'verifying' });
    await flush();
    expect(m.current().busy.get('alpha')?.rate).toBeUndefined();
    fake.emit('install-progress', progress(5 * MB));
    await flush();
    expect(m.current().busy.get('alpha')?.rate).toBeUndefined();
    run.resolve(null);
  });

  it.each([
    { label: 'an install that got 89 %', installed: [], received: 8.9 * MB, body: '89 % kept, Install continues from there', title: 'Alpha was not installed' },
    { label: 'an update that got 89 %', installed: [record('alpha', '1.0')], received: 8.9 * MB, body: '89 % kept, Update continues from there', title: 'Alpha was not updated' },
    { label: 'nothing downloaded yet', installed: [], received: 0, body: 'Cancelled. Nothing was changed', title: 'Alpha was not installed' },
    { label: 'the download complete', installed: [], received: 10 * MB, body: 'Cancelled. Nothing was changed', title: 'Alpha was not installed' },
  ])('the cancel toast after $label', async ({ installed, received, body, title }) => {
    const run = deferred<unknown>();
    const fake = fakeBridge(handlers(installed, { install_tool: () => run.promise, cancel_install: () => true }));
    const m = await booted(fake);
    void m.current().install(m.current().tools[0]);
    await flush();
    fake.emit('install-progress', progress(received, 10 * MB, received ? 'Resuming at 40 %' : ''));
    await flush();
    expect(m.current().busy.get('alpha')?.message).toBe(received ? 'Resuming at 40 %' : '');
    await m.current().cancelInstall('alpha');
    fake.emit('install-progress', { ...progress(0, 0), phase: 'failed' });
    run.reject('Install cancelled. Nothing was changed');
    await flush();
    expect(toastsOf(m)).toEqual([{ kind: 'info', title, body }]);
  });
});

describe('toasts about one tool', () => {
  it.each([
    {
      label: 'a success replaces that tool\'s failure',
      pushes: [
        { kind: 'err', title: 'Alpha failed', tool: 'alpha', sticky: true },
        { kind: 'ok', title: 'Alpha is ready', tool: 'alpha' },
      ],
      shown: ['Alpha is ready'],
    },
    {
      label: 'another tool\'s toasts stay',
      pushes: [
        { kind: 'err', title: 'Alpha failed', tool: 'alpha', sticky: true },
        { kind: 'ok', title: 'Beta is ready', tool: 'beta' },
      ],
      shown: ['Alpha failed', 'Beta is ready'],
    },
    {
      label: 'toasts about no tool stay',
      pushes: [
        { kind: 'info', title: '2 updates available' },
        { kind: 'info', title: 'Starting', tool: 'alpha' },
        { kind: 'info', title: 'Stopping', tool: 'alpha' },
      ],
      shown: ['2 updates available', 'Stopping'],
    },
  ] as const)('$label', async ({ pushes, shown }) => {
    const m = await booted(fakeBridge(handlers()));
    for (const t of pushes) m.current().pushToast(t);
    await flush();
    expect(m.current().toasts.map((t) => t.title)).toEqual(shown);
    // the replaced sticky one leaves no timer behind and the rest expire as usual
    await advance(6000);
    expect(m.current().toasts.map((t) => t.title)).toEqual(shown.filter((s) => s === 'Alpha failed'));
  });

  it('names tools by their catalog name', async () => {
    const fake = fakeBridge(
      handlers([record('alpha', '2.0')], {
        launch_tool: () => null,
        quit_tool: () => ({ image: 'alpha', forced: false }),
        uninstall_tool: () => null,
      }),
    );
    const m = await booted(fake);
    const seen: { title: string; body?: string }[] = [];
    for (const act of [() => m.current().launch('alpha'), () => m.current().stop('alpha'), () => m.current().uninstall('alpha')]) {
      await act();
      await flush();
      seen.push(...toastsOf(m).map(({ title, body }) => ({ title, body })));
    }
    expect(seen).toEqual([
      { title: 'Starting', body: 'Alpha' },
      { title: 'Stopping', body: 'Alpha' },
      { title: 'Removed', body: 'Alpha was uninstalled' },
    ]);
  });
});
