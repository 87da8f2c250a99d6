import { act, cleanup, fireEvent, render, within } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { LauncherProvider, useLauncher } from '../state/LauncherProvider';
import { fakeBridge } from '../state/testing/fakeBridge';
import { agentOff, answer, entry, launcherState, record } from '../state/testing/fixtures';
import { advance, useFakeClock } from '../state/testing/mount';
import type { LauncherContextValue } from '../state/types';
import { LibraryPage } from './LibraryPage';

beforeEach(() => useFakeClock());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.gearloft;
});

// The library over a fake bridge whose catalog holds `ids`, none installed,
// booted; answers the bridge, the view and the latest state.
async function library(ids: string[]) {
  const fake = fakeBridge({
    launcher_state: () => launcherState([], { updateLauncherOnStart: false, updateToolsOnStart: false }),
    fetch_catalog: () => answer(ids.map((id) => entry(id, '1.0'))),
    agent_state: () => agentOff,
    expand_window: () => null,
    detect_tool: () => null,
  });
  window.gearloft = fake;
  let latest: LauncherContextValue | null = null;
  function Probe() {
    latest = useLauncher();
    return null;
  }
  const view = render(
    <LauncherProvider>
      <Probe />
      <LibraryPage />
    </LauncherProvider>,
  );
  await advance(2000);
  return { fake, view, refresh: () => latest!.refresh() };
}

// A tile that moved away from under a resting pointer must not keep the
// hover look: the grid is marked from a reorder until the pointer moves.
it('marks the grid as settling when the tiles change places, until the pointer moves', async () => {
  const { fake, view, refresh } = await library(['alpha', 'beta']);
  const grid = () => view.container.querySelector('.grid')!;
  const order = () => [...grid().querySelectorAll<HTMLElement>('[data-tool]')].map((t) => t.dataset.tool);
  expect(order()).toEqual(['alpha', 'beta']);
  expect(grid().classList.contains('settling')).toBe(false);

  // Beta is installed elsewhere: it moves ahead of alpha.
  fake.handlers.launcher_state = () => launcherState([record('beta', '1.0')]);
  await act(async () => {
    await refresh();
  });
  expect(order()).toEqual(['beta', 'alpha']);
  expect(grid().classList.contains('settling')).toBe(true);
  fireEvent.pointerMove(grid());
  expect(grid().classList.contains('settling')).toBe(false);

  // A new state in the same order leaves the hover look alone.
  fake.handlers.launcher_state = () => launcherState([record('beta', '1.0', true)]);
  await act(async () => {
    await refresh();
  });
  expect(grid().classList.contains('settling')).toBe(false);
});

// A second click meant for a tile must not land on another one that moved
// under the pointer.
it('keeps the tiles in their order while the pointer is over the grid, and reorders once it left', async () => {
  const { fake, view, refresh } = await library(['alpha', 'beta', 'gamma']);
  const area = () => view.container.querySelector('.grid-area')!;
  const order = () => [...view.container.querySelectorAll<HTMLElement>('.grid [data-tool]')].map((t) => t.dataset.tool);
  const installedElsewhere = async (...ids: string[]) => {
    fake.handlers.launcher_state = () => launcherState(ids.map((id) => record(id, '1.0')));
    await act(async () => {
      await refresh();
    });
  };
  expect(order()).toEqual(['alpha', 'beta', 'gamma']);

  fireEvent.pointerEnter(area());
  await installedElsewhere('gamma');
  expect(order()).toEqual(['alpha', 'beta', 'gamma']);
  // a tool that leaves the catalog meanwhile drops out, one that comes goes last
  fake.handlers.fetch_catalog = () => answer([entry('delta', '1.0'), entry('beta', '1.0'), entry('gamma', '1.0')]);
  await installedElsewhere('gamma');
  expect(order()).toEqual(['beta', 'gamma', 'delta']);
  fireEvent.pointerLeave(area());
  expect(order()).toEqual(['gamma', 'beta', 'delta']);

  // Held while the keyboard focus is inside (here every focus counts as the
  // keyboard's), released when it leaves.
  const gammaOpen = view.getByRole('button', { name: 'Gamma, open details' });
  act(() => gammaOpen.focus());
  await installedElsewhere('gamma', 'delta');
  expect(order()).toEqual(['gamma', 'beta', 'delta']);
  act(() => gammaOpen.blur());
  expect(order()).toEqual(['delta', 'gamma', 'beta']);
});

// A tool that runs cannot be launched a second time from the featured card.
it('blocks the featured Launch while the tool runs', async () => {
  let running: Record<string, number> = {};
  const fake = fakeBridge({
    launcher_state: () => launcherState([record('alpha', '1.0')], { updateLauncherOnStart: false, updateToolsOnStart: false }),
    fetch_catalog: () => answer([entry('alpha', '1.0')]),
    agent_state: () => agentOff,
    expand_window: () => null,
    detect_tool: () => null,
    running_tools: () => running,
  });
  window.gearloft = fake;
  const view = render(
    <LauncherProvider>
      <LibraryPage />
    </LauncherProvider>,
  );
  await advance(2000);
  const featured = () => within(view.getByRole('region', { name: 'Alpha, featured' }));
  expect(featured().getByRole('button', { name: 'Launch' }).hasAttribute('disabled')).toBe(false);
  running = { alpha: 4242 };
  await advance(2100);
  expect(featured().getByRole('button', { name: 'Launch' }).hasAttribute('disabled')).toBe(true);
  expect(view.getByRole('button', { name: 'Stop Alpha' })).toBeTruthy();
  running = {};
  await advance(2100);
  expect(featured().getByRole('button', { name: 'Launch' }).hasAttribute('disabled')).toBe(false);
});
