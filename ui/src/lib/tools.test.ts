import { describe, expect, it } from 'vitest';
import type { CatalogTool, InstalledTool } from '../state/types';
import { deriveTools, pendingUpdates, toolState } from './tools';

function entry(id: string, version: string, status = 'available'): CatalogTool {
  return {
    id,
    name: id.toUpperCase(),
    tagline: '',
    description: '',
    category: 'Creation',
    version,
    released: '',
    size: 0,
    downloadSize: 100,
    exe: id + '.exe',
    icon: '',
    notes: '',
    status,
    detect: { paths: ['/opt/' + id] },
  };
}

function record(id: string, version: string, external = false): InstalledTool {
  return { id, version, path: '/tools/' + id, external, installedAt: 0, sizeOnDisk: 0 };
}

describe('toolState', () => {
  it.each([
    ['coming soon, not installed', entry('a', '1.0', 'coming-soon'), null, 'coming-soon'],
    ['coming soon, installed and older', entry('a', '2.0', 'coming-soon'), record('a', '1.0'), 'coming-soon'],
    ['installed, catalog newer', entry('a', '1.10'), record('a', '1.9'), 'update-available'],
    ['installed, same version', entry('a', '2.0'), record('a', '2.0.0'), 'installed'],
    ['installed, catalog older', entry('a', '1.0'), record('a', '1.1'), 'installed'],
    ['connected copy, catalog newer', entry('a', '9.0'), record('a', '1.0', true), 'installed'],
    ['not installed', entry('a', '1.0'), null, 'not-installed'],
    ['other status, installed and older', entry('a', '2.0', 'beta'), record('a', '1.0'), 'update-available'],
  ])('%s', (_label, e, r, want) => {
    expect(toolState(e, r)).toBe(want);
  });
});

describe('deriveTools', () => {
  it('keeps catalog order and joins records, progress and detections', () => {
    const catalog = [entry('b', '2.0'), entry('a', '1.0'), entry('c', '1.0')];
    const installed = [record('a', '1.0'), record('b', '1.0')];
    const progress = { id: 'b', phase: 'downloading' as const, received: 5, total: 10, message: '' };
    const tools = deriveTools(
      catalog,
      installed,
      new Map([['b', progress]]),
      new Map([
        ['a', { exe: '/elsewhere/a', dataDir: '/d' }],
        ['c', { exe: '/opt/c', version: '1.0', dataDir: '/d' }],
      ]),
    );
    expect(tools.map((t) => [t.id, t.state])).toEqual([
      ['b', 'update-available'],
      ['a', 'installed'],
      ['c', 'not-installed'],
    ]);
    expect(tools[0].progress).toBe(progress);
    expect(tools[0].installed?.version).toBe('1.0');
    // a detection is hidden once the tool is installed
    expect(tools[1].detected).toBeNull();
    expect(tools[2].detected?.exe).toBe('/opt/c');
    expect(tools[2].installed).toBeNull();
    expect(tools[2].progress).toBeNull();
    expect(tools[0].name).toBe('B');
  });

  it('gives nothing without a catalog', () => {
    expect(deriveTools(undefined, [record('a', '1')], new Map(), new Map())).toEqual([]);
  });
});

describe('pendingUpdates', () => {
  it('lists only released, launcher-managed, older copies in catalog order', () => {
    const catalog = [
      entry('newer2', '3.0'),
      entry('same', '1.0'),
      entry('external', '5.0'),
      entry('soon', '5.0', 'coming-soon'),
      entry('absent', '5.0'),
      entry('newer1', '1.0.1'),
    ];
    const installed = [
      record('newer1', '1.0'),
      record('same', '1.0.0'),
      record('external', '1.0', true),
      record('soon', '1.0'),
      record('newer2', '2.9'),
    ];
    expect(pendingUpdates(catalog, installed).map((t) => t.id)).toEqual(['newer2', 'newer1']);
  });
});
