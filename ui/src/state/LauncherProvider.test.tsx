import { cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLauncher } from './LauncherProvider';
import { deferred, fakeBridge, type FakeBridge, type Handler } from './testing/fakeBridge';
import { agentOff, answer, entry, launcherState, record } from './testing/fixtures';
import { advance, booted, flush, mount, toastsOf, useFakeClock, type Mounted } from './testing/mount';
import type { Detection } from './types';

function handlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    launcher_state: () => launcherState([], { updateLauncherOnStart: false, updateToolsOnStart: false }),
    fetch_catalog: () => answer([entry('alpha', '1.0'), entry('beta', '2.0')]),
    agent_state: () => agentOff,
    expand_window: () => null,
    detect_tool: () => null,
    ...over,
  };
}


beforeEach(() => useFakeClock());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.gearloft;
});

describe('useLauncher', () => {
  it('fails outside the container', () => {
    function Orphan() {
      useLauncher();
      return null;
    }
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Orphan />)).toThrow('useLauncher used outside LauncherProvider');
    } finally {
      console.error = quiet;
    }
  });
});

describe('toasts', () => {
  it('numbers toasts from 1 and removes each 5200 ms after it was pushed', async () => {
    const m = await booted(fakeBridge(handlers()));
    let a = 0;
    let b = 0;
    await advance(0);
    a = m.current().pushToast({ kind: 'ok', title: 'first' });
    await advance(3000);
    b = m.current().pushToast({ kind: 'info', title: 'second', body: 'more' });
    await flush();
    expect([a, b]).toEqual([1, 2]);
    expect(toastsOf(m)).toEqual([
      { kind: 'ok', title: 'first', body: undefined },
      { kind: 'info', title: 'second', body: 'more' },
    ]);
    await advance(2199);
    expect(m.current().toasts.map((t) => t.id)).toEqual([1, 2]);
    await advance(1);
    expect(m.current().toasts.map((t) => t.id)).toEqual([2]);
    await advance(3000);
    expect(m.current().toasts).toEqual([]);
  });

  it('dismisses one toast at once', async () => {
    const m = await booted(fakeBridge(handlers()));
    m.current().pushToast({ kind: 'ok', title: 'one' });
    m.current().pushToast({ kind: 'err', title: 'two' });
    await flush();
    m.current().dismissToast(1);
    await flush();
    expect(m.current().toasts.map((t) => t.title)).toEqual(['two']);
  });

  it.each([
    { label: 'same kind, title and body', second: { kind: 'ok', title: 'Everything is up to date' }, shown: 1 },
    { label: 'another kind', second: { kind: 'err', title: 'Everything is up to date' }, shown: 2 },
    { label: 'another title', second: { kind: 'ok', title: 'Up to date' }, shown: 2 },
    { label: 'a body', second: { kind: 'ok', title: 'Everything is up to date', body: 'x' }, shown: 2 },
  ] as const)('an identical toast does not stack: $label', async ({ second, shown }) => {
    const m = await booted(fakeBridge(handlers()));
    m.current().pushToast({ kind: 'ok', title: 'Everything is up to date' });
    await flush();
    m.current().pushToast(second);
    m.current().pushToast(second);
    await flush();
    expect(m.current().toasts).toHaveLength(shown);
    expect(toastsOf(m).at(-1)).toEqual({ body: undefined, ...second });
  });

  it('lets a repeated toast live 5200 ms from its latest push', async () => {
    const m = await booted(fakeBridge(handlers()));
    m.current().pushToast({ kind: 'ok', title: 'same' });
    await advance(4000);
    const id = m.current().pushToast({ kind: 'ok', title: 'same' });
    await advance(4000);
    expect(m.current().toasts.map((t) => t.id)).toEqual([id]);
    await advance(1200);
    expect(m.current().toasts).toEqual([]);
  });
});

describe('detection pass', () => {
  it('asks for released entries with hints, one after the other, and keeps found copies', async () => {
    const detect = { paths: ['/opt/x'] };
    const fake = fakeBridge(
      handlers({
        launcher_state: () =>
          launcherState([record('inst', '1.0')], { updateLauncherOnStart: false, updateToolsOnStart: false }),
        fetch_catalog: () =>
          answer([
            entry('found', '1.0', { detect }),
            entry('nohints', '1.0'),
            entry('soon', '1.0', { detect, status: 'coming-soon' }),
            entry('broken', '1.0', { detect }),
            entry('absent', '1.0', { detect }),
            entry('inst', '1.0', { detect }),
          ]),
      }),
    );
    const open = new Map<string, ReturnType<typeof deferred<Detection | null>>>();
    fake.handlers.detect_tool = (args) => {
      const id = (args?.tool as { id: string }).id;
      const d = deferred<Detection | null>();
      open.set(id, d);
      return d.promise;
    };
    const m = mount(fake);
    await flush();
    expect([...open.keys()]).toEqual(['found']);
    open.get('found')!.resolve({ exe: '/opt/found/found.exe', version: '1.0', dataDir: '/data' });
    await flush();
    expect([...open.keys()]).toEqual(['found', 'broken']);
    open.get('broken')!.reject('bad hint');
    await flush();
    open.get('absent')!.resolve(null);
    await flush();
    expect(m.current().detections).toEqual(new Map());
    open.get('inst')!.resolve({ exe: '/opt/inst', dataDir: '/d' });
    await flush();
    expect([...open.keys()]).toEqual(['found', 'broken', 'absent', 'inst']);
    expect([...m.current().detections.keys()]).toEqual(['found', 'inst']);
    const tools = m.current().tools;
    expect(tools.find((t) => t.id === 'found')?.detected?.exe).toBe('/opt/found/found.exe');
    expect(tools.find((t) => t.id === 'inst')?.detected).toBeNull();
  });

  it('drops a pass that a newer catalog overtook', async () => {
    const detect = { paths: ['/opt/x'] };
    let round = 0;
    const fake = fakeBridge(
      handlers({
        fetch_catalog: () => {
          round++;
          return answer([entry('one', '1.0', { detect }), entry('two', '1.0', { detect })]);
        },
      }),
    );
    const calls: { round: number; id: string; d: ReturnType<typeof deferred<Detection | null>> }[] = [];
    fake.handlers.detect_tool = (args) => {
      const d = deferred<Detection | null>();
      calls.push({ round, id: (args?.tool as { id: string }).id, d });
      return d.promise;
    };
    const m = mount(fake);
    await flush();
    expect(calls.map((c) => [c.round, c.id])).toEqual([[1, 'one']]);
    await m.current().refresh();
    await flush();
    // the first pass is still waiting on its first answer; the second has begun
    expect(calls.map((c) => [c.round, c.id])).toEqual([
      [1, 'one'],
      [2, 'one'],
    ]);
    calls[0].d.resolve({ exe: '/stale/one', dataDir: '/d' });
    await flush();
    calls[1].d.resolve({ exe: '/fresh/one', dataDir: '/d' });
    await flush();
    expect(calls.map((c) => [c.round, c.id])).toEqual([
      [1, 'one'],
      [2, 'one'],
      [2, 'two'],
    ]);
    calls[2].d.resolve({ exe: '/fresh/two', dataDir: '/d' });
    await flush();
    expect(m.current().detections).toEqual(
      new Map([
        ['one', { exe: '/fresh/one', dataDir: '/d' }],
        ['two', { exe: '/fresh/two', dataDir: '/d' }],
      ]),
    );
  });

  it('keeps the newer pass when the overtaken one answers last', async () => {
    const detect = { paths: ['/opt/x'] };
    const fake = fakeBridge(handlers({ fetch_catalog: () => answer([entry('one', '1.0', { detect })]) }));
    const pending: ReturnType<typeof deferred<Detection | null>>[] = [];
    fake.handlers.detect_tool = () => {
      const d = deferred<Detection | null>();
      pending.push(d);
      return d.promise;
    };
    const m = mount(fake);
    await flush();
    await m.current().refresh(true);
    await flush();
    expect(pending).toHaveLength(2);
    pending[1].resolve({ exe: '/fresh/one', dataDir: '/d' });
    await flush();
    pending[0].resolve({ exe: '/stale/one', dataDir: '/d' });
    await flush();
    expect(m.current().detections).toEqual(new Map([['one', { exe: '/fresh/one', dataDir: '/d' }]]));
  });
});

describe('install and progress', () => {
  const tool = entry('alpha', '2.0', { downloadSize: 7000 });

  it('queues, follows progress events, reloads state and reports success', async () => {
    const run = deferred<unknown>();
    const fake = fakeBridge(handlers({ fetch_catalog: () => answer([tool]), install_tool: () => run.promise }));
    const m = await booted(fake);
    const done = m.current().install(m.current().tools[0]);
    await flush();
    expect(m.current().busy).toEqual(
      new Map([['alpha', { id: 'alpha', phase: 'queued', received: 0, total: 7000, message: 'Queued' }]]),
    );
    expect(m.current().tools[0].progress?.phase).toBe('queued');
    const downloading = { id: 'alpha', phase: 'downloading', received: 300, total: 7100, message: 'Downloading' };
    fake.emit('install-progress', downloading);
    await flush();
    expect(m.current().busy.get('alpha')).toEqual(downloading);
    fake.handlers.launcher_state = () => launcherState([record('alpha', '2.0')]);
    run.resolve(record('alpha', '2.0'));
    await done;
    await flush();
    expect(fake.timeline).toEqual(['install_tool', 'launcher_state']);
    expect((fake.calls[0].args?.tool as { id: string; state: string }).state).toBe('not-installed');
    expect(m.current().busy).toEqual(new Map());
    expect(m.current().tools[0].state).toBe('installed');
    expect(toastsOf(m)).toEqual([{ kind: 'ok', title: 'Alpha is ready', body: 'Version 2.0 installed' }]);
  });

  it('leaves no entry and one error toast when the install fails after a failed event', async () => {
    const run = deferred<unknown>();
    const fake = fakeBridge(handlers({ fetch_catalog: () => answer([tool]), install_tool: () => run.promise }));
    const m = await booted(fake);
    const done = m.current().install(tool);
    await flush();
    fake.emit('install-progress', { id: 'alpha', phase: 'failed', received: 0, total: 0, message: 'checksum' });
    await flush();
    expect(m.current().busy).toEqual(new Map());
    run.reject('Package failed its checksum. Nothing was installed');
    await done;
    await flush();
    expect(m.current().busy).toEqual(new Map());
    expect(toastsOf(m)).toEqual([
      { kind: 'err', title: 'Alpha failed', body: 'Package failed its checksum. Nothing was installed' },
    ]);
    expect(fake.timeline).toEqual(['install_tool']);
  });

  it('marks the channel by the latest real contact: catalog, download bytes, failed download', async () => {
    let fail = 'Download failed: Could not connect to server';
    const fake = fakeBridge(
      handlers({ fetch_catalog: () => answer([tool]), install_tool: () => Promise.reject(fail) }),
    );
    const m = await booted(fake);
    expect(m.current().channelReachable).toBe(true);
    // A download that cannot reach the channel turns the mark off...
    await m.current().install(tool);
    await flush();
    expect(m.current().channelReachable).toBe(false);
    // ...bytes of a download arriving turn it back on...
    fake.emit('install-progress', { id: 'beta', phase: 'downloading', received: 0, total: 9, message: '' });
    await flush();
    expect(m.current().channelReachable).toBe(false);
    fake.emit('install-progress', { id: 'beta', phase: 'downloading', received: 4, total: 9, message: '' });
    await flush();
    expect(m.current().channelReachable).toBe(true);
    // The note that a broken download tries again repeats its count: no contact.
    await m.current().install(tool);
    await flush();
    expect(m.current().channelReachable).toBe(false);
    fake.emit('install-progress', { id: 'beta', phase: 'downloading', received: 4, total: 9, message: 'Download interrupted, trying again' });
    await flush();
    expect(m.current().channelReachable).toBe(false);
    fake.emit('install-progress', { id: 'beta', phase: 'downloading', received: 6, total: 9, message: '' });
    await flush();
    expect(m.current().channelReachable).toBe(true);
    // ...a failure that is not about the channel leaves it, a broken link
    // turns it off; an install while it is off first looks at the channel,
    // which answers here, and the failure then decides...
    for (const [text, after, looks] of [
      ['Package failed its checksum. Nothing was installed', true, false],
      ['Cannot write download: No space left on device (os error 28)', true, false],
      ['Download broke: Timeout was reached', false, false],
      ['Channel returned 404 for alpha.zip', true, true],
      ['Download failed: Could not resolve host', false, false],
      ['Cannot write download: No space left on device (os error 28)', true, true],
    ] as const) {
      fail = text;
      fake.timeline.length = 0;
      await m.current().install(tool);
      await flush();
      expect(m.current().channelReachable, text).toBe(after);
      expect(fake.timeline.filter((c) => c !== 'detect_tool'), text).toEqual(looks ? ['fetch_catalog', 'install_tool'] : ['install_tool']);
    }
    // ...and an offline catalog answer turns it off too.
    fake.handlers.fetch_catalog = () => ({ ...answer([tool]), offline: true });
    await m.current().refresh(true);
    await flush();
    expect(m.current().channelReachable).toBe(false);
  });

  it('applies progress events from any source and drops done ones', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    fake.emit('install-progress', { id: 'x', phase: 'extracting', received: 1, total: 2, message: '' });
    fake.emit('install-progress', { id: 'y', phase: 'downloading', received: 1, total: 2, message: '' });
    await flush();
    expect([...m.current().busy.keys()]).toEqual(['x', 'y']);
    fake.emit('install-progress', { id: 'x', phase: 'done', received: 2, total: 2, message: '' });
    await flush();
    expect([...m.current().busy.keys()]).toEqual(['y']);
  });

  it('updates every tool that has an update, one after the other, in catalog order', async () => {
    const runs: { id: string; d: ReturnType<typeof deferred<unknown>> }[] = [];
    const fake = fakeBridge(
      handlers({
        launcher_state: () =>
          launcherState([record('c', '1.0'), record('a', '1.0'), record('b', '1.0', true), record('d', '1.0')], {
            updateLauncherOnStart: false,
            updateToolsOnStart: false,
          }),
        fetch_catalog: () => answer([entry('a', '2.0'), entry('b', '2.0'), entry('c', '1.5'), entry('d', '1.0')]),
        install_tool: (args) => {
          const d = deferred<unknown>();
          runs.push({ id: (args?.tool as { id: string }).id, d });
          return d.promise;
        },
      }),
    );
    const m = await booted(fake);
    expect(m.current().updateCount).toBe(2);
    const all = m.current().updateAll();
    await flush();
    expect(runs.map((r) => r.id)).toEqual(['a']);
    runs[0].d.reject('disk full');
    await flush();
    expect(runs.map((r) => r.id)).toEqual(['a', 'c']);
    runs[1].d.resolve(null);
    await all;
    await flush();
    expect(toastsOf(m).map((t) => t.title)).toEqual(['A failed', 'C is ready']);
  });

  describe('a tool that is already busy is not installed again', () => {
    it.each([
      {
        label: 'while its first install runs',
        busyBy: (m: Mounted) => void m.current().install(m.current().tools[0]),
      },
      {
        label: 'while the same render still offers the button',
        // both clicks read the tools of one render, before the queued entry shows
        busyBy: (m: Mounted) => {
          const t = m.current().tools[0];
          void m.current().install(t);
          return t;
        },
      },
      {
        label: 'while progress events from elsewhere report it',
        busyBy: (_m: Mounted, fake: FakeBridge) =>
          fake.emit('install-progress', { id: 'alpha', phase: 'downloading', received: 1, total: 2, message: '' }),
      },
    ])('$label', async ({ busyBy }) => {
      const runs: ReturnType<typeof deferred<unknown>>[] = [];
      const fake = fakeBridge(
        handlers({
          fetch_catalog: () => answer([tool]),
          install_tool: () => {
            const d = deferred<unknown>();
            runs.push(d);
            return d.promise;
          },
        }),
      );
      const m = await booted(fake);
      const staleTool = busyBy(m, fake) ?? undefined;
      if (!staleTool) await flush();
      const before = runs.length;
      const second = m.current().install(staleTool ?? m.current().tools[0]);
      await second;
      await flush();
      expect(runs).toHaveLength(before);
      expect(m.current().busy.get('alpha')?.phase).toBe(before ? 'queued' : 'downloading');
      expect(m.current().toasts).toEqual([]);
    });

    it('installs it again once the first install has ended', async () => {
      const runs: ReturnType<typeof deferred<unknown>>[] = [];
      const fake = fakeBridge(
        handlers({
          fetch_catalog: () => answer([tool]),
          install_tool: () => {
            const d = deferred<unknown>();
            runs.push(d);
            return d.promise;
          },
        }),
      );
      const m = await booted(fake);
      const first = m.current().install(m.current().tools[0]);
      await flush();
      // the failed event clears the entry, but the command has not returned yet
      fake.emit('install-progress', { id: 'alpha', phase: 'failed', received: 0, total: 0, message: '' });
      await flush();
      await m.current().install(m.current().tools[0]);
      expect(runs).toHaveLength(1);
      runs[0].reject('network');
      await first;
      await flush();
      const again = m.current().install(m.current().tools[0]);
      await flush();
      expect(runs).toHaveLength(2);
      runs[1].resolve(null);
      await again;
    });
  });
});

describe('checkForUpdates', () => {
  const catalog = [entry('alpha', '2.0'), entry('beta', '3.1'), entry('gamma', '1.0')];
  const installed = [record('alpha', '1.0'), record('beta', '3.0'), record('gamma', '1.0')];

  it.each([
    {
      label: 'two updates, quiet',
      quiet: true,
      state: launcherState(installed),
      catalog: () => answer(catalog),
      toasts: [{ kind: 'info', title: '2 updates available', body: 'Alpha 2.0, Beta 3.1' }],
    },
    {
      label: 'one update',
      quiet: false,
      state: launcherState([record('beta', '3.0')]),
      catalog: () => answer(catalog),
      toasts: [{ kind: 'info', title: '1 update available', body: 'Beta 3.1' }],
    },
    {
      label: 'nothing due',
      quiet: false,
      state: launcherState([record('gamma', '1.0')]),
      catalog: () => answer(catalog),
      toasts: [{ kind: 'ok', title: 'Everything is up to date', body: undefined }],
    },
    {
      label: 'nothing due, quiet',
      quiet: true,
      state: launcherState([record('gamma', '1.0')]),
      catalog: () => answer(catalog),
      toasts: [],
    },
    {
      label: 'offline',
      quiet: false,
      state: launcherState(installed),
      catalog: () => answer(catalog, true),
      toasts: [{ kind: 'err', title: 'Could not reach the channel', body: 'Showing the last catalog this machine saw' }],
    },
    {
      label: 'offline, quiet',
      quiet: true,
      state: launcherState(installed),
      catalog: () => answer(catalog, true),
      toasts: [],
    },
  ])('$label', async ({ quiet, state, catalog: fetch, toasts }) => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    expect(m.current().lastCheckedAt).toBe(0);
    fake.handlers.launcher_state = () => state;
    fake.handlers.fetch_catalog = fetch;
    await m.current().checkForUpdates(quiet);
    await flush();
    expect(fake.calls.filter((c) => c.cmd !== 'detect_tool')).toEqual([
      { cmd: 'launcher_state', args: undefined },
      { cmd: 'fetch_catalog', args: { force: true } },
    ]);
    expect(toastsOf(m)).toEqual(toasts);
    expect(m.current().lastCheckedAt).toBeGreaterThan(0);
    expect(m.current().launcher).toEqual(state);
    expect(m.current().catalog?.tools.map((t) => t.id)).toEqual(['alpha', 'beta', 'gamma']);
  });

  it.each([
    [false, [{ kind: 'err', title: 'Update check failed', body: 'channel down' }]],
    [true, []],
  ])('a failed check (quiet %s) stores nothing', async (quiet, toasts) => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    const before = m.current().catalog;
    fake.handlers.fetch_catalog = () => Promise.reject('channel down');
    await m.current().checkForUpdates(quiet);
    await flush();
    expect(toastsOf(m)).toEqual(toasts);
    expect(m.current().catalog).toBe(before);
    expect(m.current().lastCheckedAt).toBe(0);
  });

  it('marks a check the user asked for as running and ignores a second one meanwhile', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    const pending: ReturnType<typeof deferred<unknown>>[] = [];
    fake.handlers.fetch_catalog = () => {
      const d = deferred<unknown>();
      pending.push(d);
      return d.promise;
    };
    const first = m.current().checkForUpdates();
    await flush();
    expect(m.current().checking).toBe(true);
    await m.current().checkForUpdates();
    expect(pending).toHaveLength(1);
    // a quiet check is not the user's and does not wait for it
    const quiet = m.current().checkForUpdates(true);
    await flush();
    expect(pending).toHaveLength(2);
    pending.forEach((d) => d.resolve(answer([])));
    await Promise.all([first, quiet]);
    await flush();
    expect(m.current().checking).toBe(false);
    expect(toastsOf(m)).toEqual([{ kind: 'ok', title: 'Everything is up to date', body: undefined }]);
  });

  it('clears the running mark when the check fails', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    fake.handlers.fetch_catalog = () => Promise.reject('channel down');
    await m.current().checkForUpdates();
    await flush();
    expect(m.current().checking).toBe(false);
    expect(toastsOf(m)).toEqual([{ kind: 'err', title: 'Update check failed', body: 'channel down' }]);
  });

  it('is never marked running by quiet checks', async () => {
    const m = await booted(fakeBridge(handlers()));
    const seen = m.history.length;
    await m.current().checkForUpdates(true);
    await flush();
    expect(m.history.slice(seen).some((v) => v.checking)).toBe(false);
  });

  it('runs quietly every 15 minutes once booted', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    await advance(15 * 60 * 1000 - 2001);
    expect(fake.timeline).not.toContain('fetch_catalog');
    await advance(2001);
    expect(fake.calls.filter((c) => c.cmd === 'fetch_catalog')).toEqual([{ cmd: 'fetch_catalog', args: { force: true } }]);
    expect(m.current().lastCheckedAt).toBeGreaterThan(0);
    m.unmount();
    await advance(15 * 60 * 1000);
    expect(fake.calls.filter((c) => c.cmd === 'fetch_catalog')).toHaveLength(1);
  });
});

describe('catalog ids and keys that are built-in property names', () => {
  const names = ['constructor', '__proto__', 'toString', 'hasOwnProperty', 'valueOf'];

  it('derives, detects and follows progress for each as an ordinary id', async () => {
    const detect = { paths: ['/opt/x'] };
    const fake = fakeBridge(
      handlers({
        fetch_catalog: () => answer(names.map((id) => entry(id, '1.0', { detect, icon: id }))),
        detect_tool: (args) => {
          const id = (args?.tool as { id: string }).id;
          return id === 'toString' ? null : { exe: '/opt/' + id, dataDir: '/d' };
        },
        install_tool: () => new Promise(() => {}),
      }),
    );
    const m = await booted(fake);
    const tools = m.current().tools;
    expect(tools.map((t) => [t.id, t.state, t.progress, t.detected?.exe ?? null])).toEqual(
      names.map((id) => [id, 'not-installed', null, id === 'toString' ? null : '/opt/' + id]),
    );
    fake.emit('install-progress', { id: '__proto__', phase: 'extracting', received: 0, total: 0, message: '' });
    void m.current().install(m.current().tools[0]);
    await flush();
    expect([...m.current().busy.keys()]).toEqual(['__proto__', 'constructor']);
    expect(m.current().tools.map((t) => t.progress?.phase ?? null)).toEqual(['queued', 'extracting', null, null, null]);
    fake.emit('install-progress', { id: '__proto__', phase: 'done', received: 0, total: 0, message: '' });
    await flush();
    expect([...m.current().busy.keys()]).toEqual(['constructor']);
  });
});

describe('refresh', () => {
  it('stores both answers silently and leaves the check time alone', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    fake.handlers.fetch_catalog = () => answer([entry('zeta', '1.0')], true);
    await m.current().refresh();
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'fetch_catalog')[0].args).toEqual({ force: false });
    expect(m.current().offline).toBe(true);
    expect(m.current().catalog?.tools.map((t) => t.id)).toEqual(['zeta']);
    expect(m.current().toasts).toEqual([]);
    expect(m.current().lastCheckedAt).toBe(0);
  });

  it('keeps the stored state when a command fails', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    const { launcher, catalog } = m.current();
    fake.handlers.launcher_state = () => Promise.reject('gone');
    fake.handlers.fetch_catalog = () => answer([]);
    await m.current().refresh(true);
    await flush();
    expect(m.current().launcher).toBe(launcher);
    expect(m.current().catalog).toBe(catalog);
    expect(m.current().toasts).toEqual([]);
  });
});

describe('operations with toasts', () => {
  type Case = {
    label: string;
    cmd: string;
    run: (m: Mounted) => Promise<void>;
    args: Record<string, unknown>;
    success: { kind: string; title: string; body?: string }[];
    failure: { kind: string; title: string; body?: string }[];
    reloads: boolean;
  };
  const cases: Case[] = [
    {
      label: 'uninstall',
      cmd: 'uninstall_tool',
      run: (m) => m.current().uninstall('alpha'),
      args: { id: 'alpha' },
      success: [{ kind: 'info', title: 'Removed', body: 'Alpha was uninstalled' }],
      failure: [{ kind: 'err', title: 'Uninstall failed', body: 'busy' }],
      reloads: true,
    },
    {
      label: 'launch',
      cmd: 'launch_tool',
      run: (m) => m.current().launch('alpha'),
      args: { id: 'alpha' },
      success: [{ kind: 'info', title: 'Starting', body: 'Alpha' }],
      failure: [{ kind: 'err', title: 'Could not start', body: 'busy' }],
      reloads: false,
    },
    {
      label: 'open a folder',
      cmd: 'open_path',
      run: (m) => m.current().openPath('/tools/alpha'),
      args: { path: '/tools/alpha' },
      success: [],
      failure: [{ kind: 'err', title: 'Could not open folder', body: 'busy' }],
      reloads: false,
    },
    {
      label: 'open a link',
      cmd: 'open_url',
      run: (m) => m.current().openUrl('https://example.org/'),
      args: { url: 'https://example.org/' },
      success: [],
      failure: [{ kind: 'err', title: 'Could not open that link', body: 'busy' }],
      reloads: false,
    },
  ];

  it.each(cases)('$label succeeds', async ({ cmd, run, args, success, reloads }) => {
    const fake = fakeBridge(handlers({ [cmd]: () => null }));
    const m = await booted(fake);
    await run(m);
    await flush();
    expect(fake.calls[0]).toEqual({ cmd, args });
    expect(fake.timeline.includes('launcher_state')).toBe(reloads);
    expect(toastsOf(m)).toEqual(success.map((t) => ({ body: undefined, ...t })));
  });

  it.each(cases)('$label fails', async ({ cmd, run, failure }) => {
    const fake = fakeBridge(handlers({ [cmd]: () => Promise.reject('busy') }));
    const m = await booted(fake);
    await run(m);
    await flush();
    expect(fake.timeline).toEqual([cmd]);
    expect(toastsOf(m)).toEqual(failure);
  });
});

describe('adopt', () => {
  const tool = entry('alpha', '2.0', { detect: { paths: ['/opt/alpha'] } });

  it.each([
    {
      label: 'the detected copy',
      detection: { exe: '/opt/alpha/alpha.exe', version: '1.5', dataDir: '/d' },
      path: undefined,
      args: { path: '/opt/alpha/alpha.exe', version: '1.5' },
    },
    {
      label: 'a chosen path over the detected one',
      detection: { exe: '/opt/alpha/alpha.exe', dataDir: '/d' },
      path: '/home/me/alpha.exe',
      args: { path: '/home/me/alpha.exe', version: null },
    },
    { label: 'a chosen path without detection', detection: null, path: '/x/alpha.exe', args: { path: '/x/alpha.exe', version: null } },
  ])('connects $label', async ({ detection, path, args }) => {
    const fake = fakeBridge(
      handlers({ fetch_catalog: () => answer([tool]), detect_tool: () => detection, adopt_tool: () => record('alpha', '1.5', true) }),
    );
    const m = await booted(fake);
    fake.timeline.length = 0;
    fake.calls.length = 0;
    await m.current().adopt(m.current().tools[0], path);
    await flush();
    expect(fake.calls[0].cmd).toBe('adopt_tool');
    expect(fake.calls[0].args).toMatchObject(args);
    expect((fake.calls[0].args?.tool as { id: string }).id).toBe('alpha');
    expect(fake.timeline[1]).toBe('launcher_state');
    expect(toastsOf(m)).toEqual([
      { kind: 'ok', title: 'Alpha is connected', body: 'Your own copy. The launcher starts it but leaves it alone' },
    ]);
  });

  it('does nothing without a detected executable or a path', async () => {
    const fake = fakeBridge(handlers({ fetch_catalog: () => answer([tool]), detect_tool: () => ({ dataDir: '/d' }) }));
    const m = await booted(fake);
    fake.timeline.length = 0;
    expect(m.current().tools[0].detected).toEqual({ dataDir: '/d' });
    await m.current().adopt(m.current().tools[0]);
    await flush();
    expect(fake.timeline).toEqual([]);
    expect(m.current().toasts).toEqual([]);
  });

  it('reports a refused copy', async () => {
    const fake = fakeBridge(handlers({ fetch_catalog: () => answer([tool]), adopt_tool: () => Promise.reject('not a file') }));
    const m = await booted(fake);
    await m.current().adopt(m.current().tools[0], '/nowhere');
    await flush();
    expect(toastsOf(m)).toEqual([{ kind: 'err', title: 'Could not connect it', body: 'not a file' }]);
  });
});

describe('setSettings', () => {
  it('merges over the current settings and stores what was saved', async () => {
    const fake = fakeBridge(handlers({ save_settings: (args) => ({ ...(args?.settings as object), closeOnLaunch: false }) }));
    const m = await booted(fake);
    await m.current().setSettings({ closeOnLaunch: true, updateToolsOnStart: true });
    await flush();
    expect(fake.calls).toEqual([
      {
        cmd: 'save_settings',
        args: { settings: { updateLauncherOnStart: false, updateToolsOnStart: true, closeOnLaunch: true, agentServer: false } },
      },
    ]);
    expect(m.current().launcher?.settings).toEqual({
      updateLauncherOnStart: false,
      updateToolsOnStart: true,
      closeOnLaunch: false,
      agentServer: false,
    });
  });

  it('reloads the agent state when agent access changes', async () => {
    const on = { ...agentOff, enabled: true, running: true, port: 4711, consent: 'settings' };
    const fake = fakeBridge(handlers({ save_settings: (args) => args?.settings, agent_state: () => on }));
    const m = await booted(fake);
    await m.current().setSettings({ agentServer: true });
    await flush();
    expect(fake.timeline).toEqual(['save_settings', 'agent_state']);
    expect(m.current().agent).toEqual(on);
    expect(m.current().launcher?.settings.agentServer).toBe(true);
  });

  it('keeps the settings when saving fails, silently', async () => {
    const fake = fakeBridge(handlers({ save_settings: () => Promise.reject('read-only') }));
    const m = await booted(fake);
    const before = m.current().launcher?.settings;
    await m.current().setSettings({ closeOnLaunch: true });
    await flush();
    expect(m.current().launcher?.settings).toEqual(before);
    expect(m.current().toasts).toEqual([]);
  });

  it('does nothing without a launcher state', async () => {
    const fake = fakeBridge(handlers({ launcher_state: () => Promise.reject('unreadable') }));
    const m = await booted(fake);
    await m.current().setSettings({ closeOnLaunch: true });
    expect(fake.timeline).toEqual([]);
  });
});

describe('agent events', () => {
  it('replaces the agent state with each event', async () => {
    const fake = fakeBridge(handlers({ agent_state: () => Promise.reject('unknown command: agent_state') }));
    const m = await booted(fake);
    expect(m.current().agent).toBeNull();
    const running = { ...agentOff, running: true, port: 5000, clients: ['one'] };
    fake.emit('agent-state', running);
    await flush();
    expect(m.current().agent).toEqual(running);
  });

  it('moves the agent switch when the state says another hand moved it', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    expect(m.current().launcher?.settings.agentServer).toBe(false);
    fake.emit('agent-state', { ...agentOff, enabled: true });
    await flush();
    expect(m.current().launcher?.settings.agentServer).toBe(true);
    expect(m.current().launcher?.settings.closeOnLaunch).toBe(launcherState().settings.closeOnLaunch);
    fake.emit('agent-state', { ...agentOff, enabled: false });
    await flush();
    expect(m.current().launcher?.settings.agentServer).toBe(false);
  });
});

describe('updateLauncher', () => {
  it('reports a current launcher', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    await m.current().updateLauncher();
    await flush();
    expect(fake.checkOptions.at(-1)).toBeUndefined();
    expect(toastsOf(m)).toEqual([{ kind: 'ok', title: 'Up to date', body: 'Gearloft is current' }]);
  });

  it('installs an offered version and restarts', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    const order: string[] = [];
    fake.checkUpdate = async () => ({
      version: '0.9.0',
      downloadAndInstall: async () => {
        order.push('install');
      },
    });
    await m.current().updateLauncher();
    await flush();
    expect(toastsOf(m)).toEqual([{ kind: 'info', title: 'Installing 0.9.0', body: undefined }]);
    expect(order).toEqual(['install']);
    expect(fake.timeline).toEqual(['updater.check', 'relaunch']);
  });

  it.each([
    ['the check', () => Promise.reject('timed out'), 'timed out'],
    [
      'the installation',
      async () => ({ version: '0.9.0', downloadAndInstall: () => Promise.reject(new Error('bad signature')) }),
      'bad signature',
    ],
  ])('reports a failure of %s', async (_label, check, body) => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    fake.checkUpdate = check as FakeBridge['checkUpdate'];
    await m.current().updateLauncher();
    await flush();
    expect(toastsOf(m).at(-1)).toEqual({ kind: 'err', title: 'Update check failed', body });
    expect(fake.timeline).not.toContain('relaunch');
  });
});

describe('navigation', () => {
  it('replaces the route', async () => {
    const m = await booted(fakeBridge(handlers()));
    expect(m.current().route).toEqual({ name: 'library' });
    m.current().go({ name: 'tool', id: 'alpha' });
    await flush();
    expect(m.current().route).toEqual({ name: 'tool', id: 'alpha' });
  });

  const library = { name: 'library' } as const;
  const settings = { name: 'settings' } as const;
  const alpha = { name: 'tool', id: 'alpha' } as const;
  const beta = { name: 'tool', id: 'beta' } as const;
  it.each([
    ['from a tool page to the library', [alpha], [library, library]],
    ['from Settings to the tool page it was opened from, then the library', [alpha, settings], [alpha, library]],
    ['from Settings opened on the library to the library', [settings], [library]],
    ['past a page opened twice in a row only once', [alpha, settings, settings], [alpha, library]],
    ['only as far as the library, which ends every way back', [alpha, library, settings], [library, library]],
    ['from a tool page to the tool page before it', [alpha, settings, beta], [settings, alpha, library]],
  ] as const)('goes back %s', async (_label, visits, backs) => {
    const m = await booted(fakeBridge(handlers()));
    for (const r of visits) m.current().go(r);
    await flush();
    const seen = [];
    for (let i = 0; i < backs.length; i++) {
      m.current().back();
      await flush();
      seen.push(m.current().route);
    }
    expect(seen).toEqual(backs);
  });
});

describe('running tools, launch, stop and cancel', () => {
  it('looks up the tools that run while the page is visible and starts a tool only once', async () => {
    let running: Record<string, number> = {};
    const start = deferred<unknown>();
    const fake = fakeBridge(
      handlers({
        launcher_state: () => launcherState([record('alpha', '1.0')]),
        running_tools: () => running,
        launch_tool: () => start.promise,
        quit_tool: () => ({ image: 'alpha', forced: false }),
      }),
    );
    const m = await booted(fake);
    expect(m.current().running).toEqual(new Map());
    // A double click starts one copy: the second waits for nothing.
    const first = m.current().launch('alpha');
    void m.current().launch('alpha');
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'launch_tool')).toHaveLength(1);
    expect(m.current().starting.has('alpha')).toBe(true);
    running = { alpha: 4242 };
    start.resolve(null);
    await first;
    await flush();
    expect(m.current().starting.size).toBe(0);
    expect(m.current().running).toEqual(new Map([['alpha', 4242]]));
    // While it runs, Launch starts nothing.
    await m.current().launch('alpha');
    expect(fake.calls.filter((c) => c.cmd === 'launch_tool')).toHaveLength(1);
    // Stop asks the launcher to end it, and the next lookup sees it gone.
    running = {};
    await m.current().stop('alpha');
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'quit_tool').map((c) => c.args)).toEqual([{ id: 'alpha' }]);
    expect(m.current().running).toEqual(new Map());
    // The lookup repeats on its own while the page is visible.
    running = { alpha: 7 };
    await advance(2000);
    expect(m.current().running).toEqual(new Map([['alpha', 7]]));
  });

  it('reads the launcher state again when the window gets the focus', async () => {
    const fake = fakeBridge(handlers());
    const m = await booted(fake);
    expect(m.current().launcher?.installed).toEqual([]);
    fake.handlers.launcher_state = () => launcherState([record('alpha', '1.0')]);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(m.current().launcher?.installed.map((t) => t.id)).toEqual(['alpha']);
  });

  it('a cancelled install says so plainly and clears its progress', async () => {
    const run = deferred<unknown>();
    const fake = fakeBridge(
      handlers({ install_tool: () => run.promise, cancel_install: () => true }),
    );
    const m = await booted(fake);
    const done = m.current().install(m.current().tools[0]);
    await flush();
    expect(m.current().busy.has('alpha')).toBe(true);
    await m.current().cancelInstall('alpha');
    expect(fake.calls.filter((c) => c.cmd === 'cancel_install').map((c) => c.args)).toEqual([{ id: 'alpha' }]);
    run.reject('Install cancelled. Nothing was changed');
    await done;
    await flush();
    expect(m.current().busy).toEqual(new Map());
    expect(toastsOf(m)).toEqual([{ kind: 'info', title: 'Alpha was not installed', body: 'Cancelled. Nothing was changed' }]);
  });
});

describe('catalog source', () => {
  it('marks the built-in list only when the channel was never reached', async () => {
    const fake = fakeBridge(handlers({ fetch_catalog: () => ({ ...answer([entry('alpha', '1.0')]), offline: true, source: 'seed' }) }));
    const m = await booted(fake);
    expect(m.current().offline).toBe(true);
    expect(m.current().builtInCatalog).toBe(true);
    fake.handlers.fetch_catalog = () => ({ ...answer([entry('alpha', '1.0')]), offline: true, source: 'cache' });
    await m.current().refresh(true);
    await flush();
    expect(m.current().builtInCatalog).toBe(false);
    fake.handlers.fetch_catalog = () => ({ ...answer([entry('alpha', '1.0')]), offline: false, source: 'channel' });
    await m.current().refresh(true);
    await flush();
    expect(m.current().offline).toBe(false);
    expect(m.current().builtInCatalog).toBe(false);
  });
});

describe('a failed install', () => {
  it('stays until dismissed and its Retry installs again', async () => {
    let attempts = 0;
    const fake = fakeBridge(
      handlers({
        install_tool: () => {
          attempts += 1;
          return attempts === 1 ? Promise.reject('Channel returned 503 for alpha.zip') : record('alpha', '1.0');
        },
      }),
    );
    const m = await booted(fake);
    await m.current().install(m.current().tools[0]);
    await flush();
    expect(toastsOf(m)).toEqual([{ kind: 'err', title: 'Alpha failed', body: 'Channel returned 503 for alpha.zip' }]);
    await advance(60000);
    expect(m.current().toasts).toHaveLength(1);
    const toast = m.current().toasts[0];
    expect(toast.action?.label).toBe('Retry');
    toast.action!.run();
    await flush();
    expect(attempts).toBe(2);
    expect(toastsOf(m)).toContainEqual({ kind: 'ok', title: 'Alpha is ready', body: 'Version 1.0 installed' });
  });
});
