import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { entry, record } from '../state/testing/fixtures';
import type { DerivedTool, ProgressPhase } from '../state/types';
import { ToolTile } from './ToolTile';

function tool(over: Partial<DerivedTool> = {}): DerivedTool {
  return { ...entry('alpha', '2.0'), state: 'not-installed', installed: null, progress: null, detected: null, ...over };
}

function mount(t: DerivedTool, extra: { running?: boolean; stopping?: boolean } = {}) {
  const on = { onOpen: vi.fn(), onInstall: vi.fn(), onLaunch: vi.fn(), onAdopt: vi.fn(), onCancel: vi.fn(), onStop: vi.fn() };
  const { container } = render(<ToolTile tool={t} {...on} {...extra} />);
  return { on, card: container.querySelector<HTMLElement>('.tile')! };
}

// Every control in the card, and any of them that sits inside another.
function nested(card: HTMLElement) {
  const controls = [...card.querySelectorAll('button, [role=button], [tabindex], a[href]')];
  return controls.filter((c) => controls.some((o) => o !== c && o.contains(c)));
}

afterEach(cleanup);

describe('library tile', () => {
  it.each<[string, Partial<DerivedTool>, string[]]>([
    ['not installed', {}, ['Alpha, open details', 'Install']],
    ['installed', { state: 'installed', installed: record('alpha', '2.0') }, ['Alpha, open details', 'Launch']],
    [
      'update ready',
      { state: 'update-available', installed: record('alpha', '1.0') },
      ['Alpha, open details', 'Launch Alpha without updating', 'Update'],
    ],
  ])('%s: the card is no control and holds no control inside another', (_, over, names) => {
    const { card } = mount(tool(over));
    expect(card.getAttribute('role')).toBeNull();
    expect(card.hasAttribute('tabindex')).toBe(false);
    expect(within(card).getAllByRole('button').map((b) => b.getAttribute('aria-label') ?? b.textContent)).toEqual(names);
    expect(nested(card)).toEqual([]);
  });

  it('opens from its name button, and its other buttons do not open it', () => {
    const { on, card } = mount(tool({ state: 'installed', installed: record('alpha', '2.0') }));
    fireEvent.click(within(card).getByRole('button', { name: 'Alpha, open details' }));
    expect(on.onOpen).toHaveBeenCalledTimes(1);
    fireEvent.click(within(card).getByRole('button', { name: 'Launch' }));
    expect(on.onLaunch).toHaveBeenCalledTimes(1);
    expect(on.onOpen).toHaveBeenCalledTimes(1);
  });

  it('a coming-soon tile is a named group with nothing to press', () => {
    const { card } = mount(tool({ state: 'coming-soon', status: 'coming-soon' }));
    expect(screen.getByRole('group', { name: 'Alpha, coming soon' })).toBe(card);
    expect(card.hasAttribute('inert')).toBe(false);
    expect(card.getAttribute('aria-hidden')).toBeNull();
    expect(within(card).queryAllByRole('button')).toEqual([]);
  });

  it('names its progress bar after the tool and the phase', () => {
    mount(tool({ progress: { id: 'alpha', phase: 'downloading', received: 250, total: 1000, message: '' } }));
    const bar = screen.getByRole('progressbar', { name: 'Alpha: Downloading' });
    expect(bar.getAttribute('aria-valuenow')).toBe('25');
    // the amount as the caption shows it
    expect(bar.getAttribute('aria-valuetext')).toBe('25% of 1 KB');
    expect(document.querySelector('.caption .right')!.textContent).toBe('25% of 1 KB');
  });

  it.each<[ProgressPhase, boolean]>([
    ['queued', true],
    ['downloading', true],
    ['verifying', true],
    ['extracting', true],
    ['finalizing', false],
  ])('offers Cancel in its progress row while %s: %s', (phase, offered) => {
    const { on, card } = mount(tool({ progress: { id: 'alpha', phase, received: 1, total: 2, message: '' } }));
    const cancel = within(card).queryByRole('button', { name: 'Cancel installing Alpha' });
    expect(cancel !== null).toBe(offered);
    if (cancel) fireEvent.click(cancel);
    expect(on.onCancel).toHaveBeenCalledTimes(offered ? 1 : 0);
    expect(on.onOpen).not.toHaveBeenCalled();
  });

  it.each<[string, Partial<DerivedTool>, { running?: boolean; stopping?: boolean }, string[]]>([
    ['running', { state: 'installed', installed: record('alpha', '2.0') }, { running: true }, ['Stop Alpha']],
    // the update stays on offer; it asks to stop the tool first
    ['running with an update', { state: 'update-available', installed: record('alpha', '1.0') }, { running: true }, ['Stop Alpha', 'Update']],
    ['being stopped', { state: 'update-available', installed: record('alpha', '1.0') }, { running: true, stopping: true }, ['Stopping Alpha', 'Update']],
  ])('%s: its foot offers %j', (_, over, extra, names) => {
    const { on, card } = mount(tool(over), extra);
    const buttons = within(card).getAllByRole('button').slice(1);
    expect(buttons.map((b) => b.getAttribute('aria-label') ?? b.textContent)).toEqual(names);
    expect((buttons[0] as HTMLButtonElement).disabled).toBe(!!extra.stopping);
    expect(within(card).getByText('Running')).toBeTruthy();
    const update = within(card).queryByRole('button', { name: 'Update' });
    if (update) {
      expect(update.getAttribute('title')).toBe('Alpha is running. Updating stops it first');
      fireEvent.click(update);
      expect(on.onInstall).toHaveBeenCalledTimes(1);
    }
  });

  it.each([
    ['before there is an estimate', undefined, '24% of 10 MB'],
    ['with a rate', 1.2 * 1048576, '24% of 10 MB · 1.2 MB/s · 7 s left'],
  ])('shows the pace of its download %s, and a labelled Cancel', (_, rate, caption) => {
    const { card } = mount(
      tool({ progress: { id: 'alpha', phase: 'downloading', received: 2.4 * 1048576, total: 10 * 1048576, message: 'Resuming at 20 %', rate } }),
    );
    expect(card.querySelector('.caption .right')!.textContent).toBe(caption);
    expect(card.querySelector('.caption .left')!.textContent).toBe('Resuming at 20 %');
    expect(within(card).getByRole('button', { name: 'Cancel installing Alpha' }).textContent).toBe('Cancel');
  });
});
