// Mounts the state container over a fake bridge and keeps the latest value.

import { StrictMode } from 'react';
import { act, render } from '@testing-library/react';
import { expect, vi } from 'vitest';
import { LauncherProvider, useLauncher } from '../LauncherProvider';
import type { LauncherContextValue } from '../types';
import type { FakeBridge } from './fakeBridge';

export interface Mounted {
  current: () => LauncherContextValue;
  history: LauncherContextValue[];
  unmount: () => void;
}

export function mount(fake: FakeBridge, strict = false): Mounted {
  window.gearloft = fake;
  const history: LauncherContextValue[] = [];
  function Probe() {
    history.push(useLauncher());
    return null;
  }
  const tree = (
    <LauncherProvider>
      <Probe />
    </LauncherProvider>
  );
  const view = render(strict ? <StrictMode>{tree}</StrictMode> : tree);
  return { current: () => history[history.length - 1], history, unmount: view.unmount };
}

export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// Lets pending promise chains settle without moving the clock.
export async function flush() {
  await advance(0);
}

export function useFakeClock() {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'],
  });
}

// Mounts and lets the boot finish, then forgets what the boot called.
export async function booted(fake: FakeBridge): Promise<Mounted> {
  const m = mount(fake);
  await advance(2000);
  expect(m.current().splashVisible).toBe(false);
  fake.timeline.length = 0;
  fake.calls.length = 0;
  return m;
}

export const toastsOf = (m: Mounted) => m.current().toasts.map(({ kind, title, body }) => ({ kind, title, body }));
