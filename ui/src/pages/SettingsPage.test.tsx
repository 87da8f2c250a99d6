import { cleanup, render, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LauncherProvider } from '../state/LauncherProvider';
import { fakeBridge } from '../state/testing/fakeBridge';
import { agentOff, answer, launcherState } from '../state/testing/fixtures';
import { advance, useFakeClock } from '../state/testing/mount';
import type { AgentState } from '../state/types';
import { SettingsPage, foundNone, joinNames, registeredWith } from './SettingsPage';

const claude = { client: 'Claude Code', file: '~/.claude.json' };
const codex = { client: 'Codex', file: '~/.codex/config.toml' };
const other = { client: 'Other Client', file: '~/.other/mcp.json' };

describe('the clients named in a sentence', () => {
  const cases: { names: string[]; and: string; none: string }[] = [
    { names: ['Claude Code'], and: 'Claude Code', none: 'Found no Claude Code' },
    { names: ['Claude Code', 'Codex'], and: 'Claude Code and Codex', none: 'Found neither Claude Code nor Codex' },
    {
      names: ['Claude Code', 'Codex', 'Other Client'],
      and: 'Claude Code, Codex and Other Client',
      none: 'Found none of Claude Code, Codex or Other Client',
    },
  ];
  it.each(cases)('$names', ({ names, and, none }) => {
    expect(joinNames(names)).toBe(and);
    expect(foundNone(names)).toBe(none);
  });

  it('names each registered client with its file, when the state has it', () => {
    const state = (clients: string[], clientFiles?: AgentState['clientFiles']): AgentState => ({
      ...agentOff,
      enabled: true,
      clients,
      clientFiles,
    });
    expect(registeredWith(state(['Claude Code', 'Codex'], [claude, codex]))).toBe(
      'Claude Code (~/.claude.json) and Codex (~/.codex/config.toml)',
    );
    expect(registeredWith(state(['Codex', 'Other Client'], [claude, codex, other]))).toBe(
      'Codex (~/.codex/config.toml) and Other Client (~/.other/mcp.json)',
    );
    expect(registeredWith(state(['Claude Code', 'Codex']))).toBe('Claude Code and Codex');
  });
});

beforeEach(() => useFakeClock());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.gearloft;
});

// The Settings page over a fake bridge whose agent state is `agent`, booted;
// answers the text of its Agents section.
async function agentsText(agent: AgentState): Promise<string> {
  window.gearloft = fakeBridge({
    launcher_state: () =>
      launcherState([], { updateLauncherOnStart: false, updateToolsOnStart: false, agentServer: agent.enabled }),
    fetch_catalog: () => answer([]),
    agent_state: () => agent,
    expand_window: () => null,
  });
  const view = render(
    <LauncherProvider>
      <SettingsPage />
    </LauncherProvider>,
  );
  await advance(2000);
  const agents = within(view.getByRole('region', { name: 'Agents' }));
  return agents.getByText(/^Registers Gearloft/).closest('.what')!.textContent!;
}

describe('the Agents section names the clients of the agent state', () => {
  const cases: { name: string; agent: AgentState; says: string[] }[] = [
    {
      name: 'both clients, none found',
      agent: { ...agentOff, enabled: true, clientFiles: [claude, codex] },
      says: [
        'Registers Gearloft with Claude Code and Codex, so an agent can install, update and run your tools and work inside them.',
        'Found neither Claude Code nor Codex for this user (~/.claude.json, ~/.codex/config.toml), so nothing was registered. Install one, then turn this off and on again.',
      ],
    },
    {
      name: 'three clients, one registered',
      agent: { ...agentOff, enabled: true, clients: ['Other Client'], clientFiles: [claude, codex, other] },
      says: [
        'Registers Gearloft with Claude Code, Codex and Other Client, so',
        'Registered with Other Client (~/.other/mcp.json).',
      ],
    },
    {
      name: 'three clients, none found',
      agent: { ...agentOff, enabled: true, clientFiles: [claude, codex, other] },
      says: [
        'Found none of Claude Code, Codex or Other Client for this user (~/.claude.json, ~/.codex/config.toml, ~/.other/mcp.json), so nothing was registered.',
      ],
    },
    {
      name: 'a state without the files',
      agent: { ...agentOff },
      says: ['Registers Gearloft with your coding clients, so an agent can'],
    },
  ];
  it.each(cases)('$name', async ({ agent, says }) => {
    const text = await agentsText(agent);
    for (const part of says) expect(text).toContain(part);
  });
});
