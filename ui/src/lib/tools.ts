// Per-tool rules: the state a catalog entry shows and which entries have an
// update waiting.

import type {
  CatalogTool,
  Detection,
  DerivedTool,
  InstalledTool,
  Progress,
  ToolState,
} from '../state/types';
import { isNewer } from './version';

export function toolState(entry: CatalogTool, installed: InstalledTool | null | undefined): ToolState {
  if (entry.status === 'coming-soon') return 'coming-soon';
  if (installed) {
    return !installed.external && isNewer(entry.version, installed.version) ? 'update-available' : 'installed';
  }
  return 'not-installed';
}

export function findInstalled(installed: InstalledTool[] | null | undefined, id: string): InstalledTool | null {
  return installed?.find((t) => t.id === id) ?? null;
}

export function deriveTools(
  entries: CatalogTool[] | null | undefined,
  installed: InstalledTool[] | null | undefined,
  busy: ReadonlyMap<string, Progress>,
  detections: ReadonlyMap<string, Detection>,
): DerivedTool[] {
  return (entries ?? []).map((entry) => {
    const record = findInstalled(installed, entry.id);
    return {
      ...entry,
      state: toolState(entry, record),
      installed: record,
      progress: busy.get(entry.id) ?? null,
      detected: record ? null : detections.get(entry.id) ?? null,
    };
  });
}

// Released entries whose launcher-managed copy is older than the catalog's,
// in catalog order. Connected copies are left alone.
export function pendingUpdates(
  entries: CatalogTool[] | null | undefined,
  installed: InstalledTool[] | null | undefined,
): CatalogTool[] {
  return (entries ?? []).filter((entry) => {
    const record = findInstalled(installed, entry.id);
    return !!record && !record.external && entry.status === 'available' && isNewer(entry.version, record.version);
  });
}

export function updatesToastTitle(n: number): string {
  return n === 1 ? '1 update available' : n + ' updates available';
}
