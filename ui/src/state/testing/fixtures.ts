// Small records for page unit tests.

import type { AgentState, CatalogAnswer, CatalogTool, InstalledTool, LauncherState, Settings } from '../types';

export function entry(id: string, version: string, extra: Partial<CatalogTool> = {}): CatalogTool {
  return {
    id,
    name: id.charAt(0).toUpperCase() + id.slice(1),
    tagline: '',
    description: '',
    category: 'Creation',
    version,
    released: '',
    size: 0,
    downloadSize: 1000,
    exe: id + '.exe',
    icon: '',
    notes: '',
    status: 'available',
    detect: null,
    ...extra,
  };
}

export function record(id: string, version: string, external = false): InstalledTool {
  return { id, version, path: '/tools/' + id, external, installedAt: 1700000000, sizeOnDisk: 10 };
}

export const defaultSettings: Settings = {
  updateLauncherOnStart: true,
  updateToolsOnStart: true,
  closeOnLaunch: false,
  agentServer: false,
};

export function launcherState(installed: InstalledTool[] = [], settings: Partial<Settings> = {}): LauncherState {
  return { version: '0.4.4', toolsDir: '/tools', settings: { ...defaultSettings, ...settings }, installed };
}

export function answer(tools: CatalogTool[], offline = false): CatalogAnswer {
  return { catalog: { schema: 1, generated: '2026-07-26T00:00:00Z', tools }, offline, fetchedAt: 0 };
}

export const agentOff: AgentState = {
  enabled: false,
  running: false,
  port: null,
  clients: [],
  lastError: null,
  tools: 10,
  protocol: 1,
  consent: 'off',
};
