import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Modal } from '../components/Modal';
import { LauncherProvider } from '../state/LauncherProvider';
import { deferred, fakeBridge, type FakeBridge, type Handler } from '../state/testing/fakeBridge';
import { agentOff, answer, entry, launcherState, record } from '../state/testing/fixtures';
import { advance, flush, useFakeClock } from '../state/testing/mount';
import type { CatalogTool, InstalledTool } from '../state/types';
import { App } from './App';

const quietStart = { updateLauncherOnStart: false, updateToolsOnStart: false };

function handlers(tools: CatalogTool[], installed: InstalledTool[] = [], over: Record<string, Handler> = {}) {
  return {
    launcher_state: () => launcherState(installed, quietStart),
    fetch_catalog: () => answer(tools),
    agent_state: () => agentOff,
    expand_window: () => null,
    detect_tool: () => null,
    ...over,
  };
}

// Renders the whole page over the fake bridge and lets the boot finish.
async function page(fake: FakeBridge) {
  window.gearloft = fake;
  render(
    <LauncherProvider>
      <App />
    </LauncherProvider>,
  );
  await advance(2000);
  expect(document.querySelector('.splash')).toBeNull();
}

async function openTool(name: string) {
  fireEvent.click(screen.getByRole('button', { name: `${name}, open details` }));
  await flush();
  return screen.getByRole('heading', { level: 1, name });
}

const headButtons = () => [...document.querySelectorAll('.tool-head .actions button')].map((b) => b.textContent);

beforeEach(() => useFakeClock());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.gearloft;
});

describe('catalog ids and icon keys that are built-in property names', () => {
  const keys = ['constructor', '__proto__', 'toString', 'hasOwnProperty', 'valueOf', 'isPrototypeOf'];

  it('render the library and every tool page', async () => {
    const tools = keys.map((k, i) =>
      entry(k, '1.0', { name: 'Tool ' + i, icon: keys[(i + 1) % keys.length], detect: { paths: ['/opt'] } }),
    );
    const fake = fakeBridge(
      handlers(tools, [record('toString', '0.9')], {
        detect_tool: (args) => ((args?.tool as CatalogTool).id === 'valueOf' ? { exe: '/opt/v.exe', dataDir: '/d' } : null),
      }),
    );
    await page(fake);
    act(() => fake.emit('install-progress', { id: '__proto__', phase: 'extracting', received: 0, total: 0, message: '' }));
    await flush();
    const tiles = [...document.querySelectorAll('.grid .tile')];
    expect(tiles.map((t) => t.getAttribute('data-tool')).sort()).toEqual([...keys].sort());
    // unknown keys, built-in names included, get the Package icon
    expect(tiles.map((t) => t.querySelector('.tool-icon')?.getAttribute('data-icon'))).toEqual(keys.map(() => 'Package'));
    expect(document.querySelector('.tile[data-tool="__proto__"] .foot.progress')).not.toBeNull();
    expect(document.querySelector('.tile[data-tool="valueOf"] .foot .chip')?.textContent).toBe('Found on this PC');
    for (const [i] of keys.entries()) {
      await openTool('Tool ' + i);
      fireEvent.click(screen.getByRole('button', { name: 'Library' }));
      await flush();
    }
  });
});

describe('tool page head while the tool has a progress entry', () => {
  const progress = { phase: 'downloading', received: 50, total: 100, message: 'Downloading package' };

  it.each([
    { label: 'not installed', installed: [], detections: false, idle: ['Install a fresh copy'] },
    { label: 'a found copy', installed: [], detections: true, idle: ['Use my copy', 'Install a fresh copy'] },
    { label: 'update ready', installed: [record('alpha', '1.0')], detections: false, idle: ['Launch', 'Update to 2.0'] },
    { label: 'installed', installed: [record('alpha', '2.0')], detections: false, idle: ['Launch'] },
  ])('$label: the progress takes the place of the actions', async ({ installed, detections, idle }) => {
    const fake = fakeBridge(
      handlers([entry('alpha', '2.0', { detect: { paths: ['/opt'] } })], installed, {
        detect_tool: () => (detections ? { exe: '/opt/alpha.exe', dataDir: '/d' } : null),
      }),
    );
    await page(fake);
    await openTool('Alpha');
    expect(headButtons()).toEqual(idle);

    act(() => fake.emit('install-progress', { id: 'alpha', ...progress }));
    await flush();
    // Only a way to stop it: nothing that starts, launches or removes.
    expect(headButtons()).toEqual(['Cancel']);
    const row = within(screen.getByRole('group', { name: 'Progress' }));
    expect(row.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('50');
    expect(row.getByText('Downloading package')).toBeTruthy();
    const remove = screen.queryByRole('button', { name: 'Uninstall' });
    if (installed.length) expect((remove as HTMLButtonElement).disabled).toBe(true);

    act(() => fake.emit('install-progress', { id: 'alpha', ...progress, phase: 'done' }));
    await flush();
    expect(headButtons()).toEqual(idle);
  });

  it('a click that starts an install hides the buttons at once, so a second click cannot start another', async () => {
    const run = deferred<unknown>();
    const fake = fakeBridge(handlers([entry('alpha', '2.0')], [record('alpha', '1.0')], { install_tool: () => run.promise }));
    await page(fake);
    await openTool('Alpha');
    const update = screen.getByRole('button', { name: 'Update to 2.0' });
    fireEvent.click(update);
    fireEvent.click(update);
    await flush();
    expect(headButtons()).toEqual(['Cancel']);
    expect(fake.calls.filter((c) => c.cmd === 'install_tool')).toHaveLength(1);
    // Cancel asks the launcher to stop this install.
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'cancel_install').map((c) => c.args)).toEqual([{ id: 'alpha' }]);
    run.resolve(null);
    await flush();
  });
});

describe('keyboard order and focus', () => {
  it('puts the window buttons after the page in the document', async () => {
    await page(fakeBridge(handlers([entry('alpha', '1.0')])));
    const controls = [...document.querySelectorAll<HTMLElement>('button')].map((b) => b.getAttribute('aria-label') ?? b.textContent);
    expect(controls[0]).toBe('Tools');
    expect(controls.slice(-3)).toEqual(['Minimize', 'Maximize', 'Close']);
  });

  it.each([
    ['the Library button', () => fireEvent.click(screen.getByRole('button', { name: 'Library' }))],
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['Alt+Left', () => fireEvent.keyDown(window, { key: 'ArrowLeft', altKey: true })],
  ])('back from a tool page with %s, the focus is on its tile', async (_how, back) => {
    await page(fakeBridge(handlers([entry('alpha', '1.0'), entry('beta', '1.0')])));
    await openTool('Beta');
    act(() => back());
    await flush();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Beta, open details' }));
  });
});

describe('a connected copy', () => {
  const own = (version: string) => ({ ...record('alpha', version, true), path: '/opt/alpha' });
  const detailsValue = (title: string) =>
    [...document.querySelectorAll('.details dt')].find((dt) => dt.textContent === title)?.nextElementSibling?.textContent;

  it.each([
    { label: 'with the version adoption read', version: '1.4.0.212', shown: '1.4.0.212', line: 'Your own copy, version 1.4.0.212. Alpha tagline' },
    { label: 'whose version is not known', version: '', shown: 'Unknown', line: 'Your own copy. Alpha tagline' },
  ])('$label shows its own version and offers a fresh copy', async ({ version, shown, line }) => {
    const fake = fakeBridge(handlers([entry('alpha', '2.0', { tagline: 'Alpha tagline' })], [own(version)]));
    await page(fake);
    // featured as ready, without claiming it is up to date
    expect(document.querySelector('section.featured .line')?.textContent).toBe(line);
    await openTool('Alpha');
    expect(headButtons()).toEqual(['Launch', 'Install a fresh copy']);
    expect(detailsValue('Installed')).toBe(shown);
    expect(detailsValue('Latest')).toBe('2.0');
    fireEvent.click(screen.getByRole('button', { name: 'Install a fresh copy' }));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'install_tool').map((c) => (c.args?.tool as CatalogTool).id)).toEqual(['alpha']);
  });
});

describe('tool page head while the tool runs', () => {
  it('shows that it runs, offers Stop instead of Launch, and Launch again once it ended', async () => {
    let running: Record<string, number> = { alpha: 321 };
    const fake = fakeBridge(
      handlers([entry('alpha', '2.0')], [record('alpha', '2.0')], {
        running_tools: () => running,
        quit_tool: () => ({ image: 'alpha', forced: false }),
      }),
    );
    await page(fake);
    await openTool('Alpha');
    expect(headButtons()).toEqual(['Stop']);
    expect(screen.getByText('Running')).toBeTruthy();
    running = {};
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'quit_tool').map((c) => c.args)).toEqual([{ id: 'alpha' }]);
    expect(headButtons()).toEqual(['Launch']);
  });
});

describe('uninstalling from the tool page', () => {
  it.each<{ label: string; now: Record<string, number>; warns: boolean; action: string }>([
    { label: 'a tool that ended since the last poll', now: {}, warns: false, action: 'Uninstall' },
    { label: 'a tool that started since the last poll', now: { alpha: 77 }, warns: true, action: 'Stop and uninstall' },
  ])('asks afresh whether it runs before confirming: $label', async ({ now, warns, action }) => {
    let running: Record<string, number> = warns ? {} : { alpha: 321 };
    const fake = fakeBridge(
      handlers([entry('alpha', '2.0')], [record('alpha', '2.0')], { running_tools: () => running }),
    );
    await page(fake);
    await openTool('Alpha');
    // the world changes between two polls
    running = now;
    fireEvent.click(screen.getByRole('button', { name: 'Uninstall' }));
    await flush();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).queryByText(/Alpha is running\. Uninstalling stops it first/) !== null).toBe(warns);
    expect(within(dialog).getAllByRole('button').map((b) => b.textContent)).toContain(action);
  });
});

describe('library while tools run, and without the channel', () => {
  it('a running tool shows Running and Stop on its tile', async () => {
    const fake = fakeBridge(
      handlers([entry('alpha', '2.0'), entry('beta', '1.0')], [record('alpha', '2.0'), record('beta', '1.0')], {
        running_tools: () => ({ alpha: 11 }),
        quit_tool: () => ({ image: 'alpha', forced: false }),
      }),
    );
    await page(fake);
    const alpha = document.querySelector('.tile[data-tool="alpha"]') as HTMLElement;
    const beta = document.querySelector('.tile[data-tool="beta"]') as HTMLElement;
    expect(within(alpha).getByText('Running')).toBeTruthy();
    expect(within(alpha).queryByRole('button', { name: 'Launch' })).toBeNull();
    fireEvent.click(within(alpha).getByRole('button', { name: 'Stop Alpha' }));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'quit_tool').map((c) => c.args)).toEqual([{ id: 'alpha' }]);
    expect(within(beta).getByRole('button', { name: 'Launch' })).toBeTruthy();
    expect(within(beta).queryByText('Running')).toBeNull();
  });

  it('a first start without the channel says the list is built in and offers to try again', async () => {
    const fake = fakeBridge(
      handlers([entry('alpha', '2.0')], [], {
        fetch_catalog: () => ({ ...answer([entry('alpha', '2.0')]), offline: true, source: 'seed' }),
      }),
    );
    await page(fake);
    expect(screen.getByText(/The channel could not be reached, so this is the list built into the launcher/)).toBeTruthy();
    expect(screen.queryByText(/showing the last known catalog/)).toBeNull();
    fake.calls.length = 0;
    fake.handlers.fetch_catalog = () => ({ ...answer([entry('alpha', '2.0')]), offline: false, source: 'channel' });
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'fetch_catalog').map((c) => c.args)).toEqual([{ force: true }]);
    expect(screen.queryByText(/built into the launcher/)).toBeNull();
  });
});

describe('maximise button', () => {
  const button = () => screen.getByRole('button', { name: /^(Maximize|Restore)$/ });
  const look = () => ({
    label: button().getAttribute('aria-label'),
    title: button().getAttribute('title'),
    marked: document.querySelector('.shell')!.classList.contains('maximized'),
  });
  const restore = { label: 'Restore', title: 'Restore', marked: true };
  const maximize = { label: 'Maximize', title: 'Maximize', marked: false };

  // `asked` is what the is-maximised query answers, first when the frame
  // appears and then at the time of the event; the event's flag, when it has
  // one, is taken as it stands.
  it.each([
    { label: 'asked when the frame appears', asked: [true], event: null, want: restore },
    { label: 'a window-state event says maximised', asked: [false, false], event: { maximized: true }, want: restore },
    { label: 'a window-state event says restored', asked: [true, true], event: { maximized: false }, want: maximize },
    { label: 'an event without a flag makes the page ask', asked: [true, false], event: {}, want: maximize },
  ])('$label', async ({ asked, event, want }) => {
    const fake = fakeBridge(handlers([]));
    let answer = asked[0];
    fake.window.isMaximized = async () => answer;
    await page(fake);
    if (event) {
      answer = asked[1];
      act(() => fake.emit('window-state', event));
      await flush();
    }
    expect(look()).toEqual(want);
  });

  it('asks the shell again after each toggle, and drops an answer older than an event', async () => {
    const fake = fakeBridge(handlers([]));
    let maximized = false;
    const asked: ReturnType<typeof deferred<boolean>>[] = [];
    fake.window.toggleMaximize = async () => {
      maximized = !maximized;
    };
    fake.window.isMaximized = () => {
      const d = deferred<boolean>();
      asked.push(d);
      return d.promise;
    };
    await page(fake);
    asked[0].resolve(false);
    await flush();
    expect(look()).toEqual(maximize);

    fireEvent.click(button());
    await flush();
    expect(asked).toHaveLength(2);
    asked[1].resolve(maximized);
    await flush();
    expect(look()).toEqual(restore);

    // a double-click on the drag region toggles too; the shell's event comes
    // before the answer to the question asked when the window was still maximised
    fireEvent.doubleClick(document.querySelector('.titlebar .drag')!);
    await flush();
    expect(asked).toHaveLength(3);
    act(() => fake.emit('window-state', { maximized: false }));
    asked[2].resolve(true);
    await flush();
    expect(look()).toEqual(maximize);
  });
});

describe('Check for updates', () => {
  it('shows that it is working until the check ends, and cannot be pressed meanwhile', async () => {
    const fake = fakeBridge(handlers([entry('alpha', '1.0')]));
    await page(fake);
    const slow = deferred<unknown>();
    fake.handlers.fetch_catalog = () => slow.promise;
    const btn = screen.getByRole('button', { name: 'Check for updates' });
    fireEvent.click(btn);
    await flush();
    expect(btn.textContent).toBe('Checking');
    expect((btn as HTMLButtonElement).disabled).toBe(true);
    expect(btn.getAttribute('aria-busy')).toBe('true');
    fireEvent.click(btn);
    expect(fake.calls.filter((c) => c.cmd === 'fetch_catalog')).toHaveLength(2); // boot + this check
    slow.resolve(answer([entry('alpha', '1.0')]));
    await flush();
    expect(btn.textContent).toBe('Check for updates');
    expect((btn as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getAllByText('Everything is up to date')).toHaveLength(1);
  });
});

describe('Modal focus', () => {
  // An owner that re-renders on demand and hands the dialog a new onClose each time.
  function Owner({ onClose }: { onClose: (n: number) => void }) {
    const [n, setN] = useState(0);
    return (
      <>
        <button type="button" onClick={() => setN(n + 1)}>
          outside {n}
        </button>
        <Modal
          title="Uninstall Alpha"
          body="text"
          onClose={() => onClose(n)}
          actions={<button type="button">Cancel</button>}
        />
      </>
    );
  }

  it('focuses the dialog when it opens and leaves the focus where the user put it on re-render', () => {
    const closed: number[] = [];
    render(<Owner onClose={(n) => closed.push(n)} />);
    expect(document.activeElement).toBe(screen.getByRole('dialog'));
    const cancel = screen.getByRole('button', { name: 'Cancel' });
    cancel.focus();
    fireEvent.click(screen.getByRole('button', { name: 'outside 0' }));
    fireEvent.click(screen.getByRole('button', { name: 'outside 1' }));
    expect(document.activeElement).toBe(cancel);
    // Escape still reaches the latest onClose
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(closed).toEqual([2]);
  });
});
