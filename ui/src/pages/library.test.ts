import { describe, expect, it } from 'vitest';
import type { DerivedTool, InstalledTool, Progress, ToolState } from '../state/types';
import { firstSentence, gridOrder, pickFeatured } from './library';
import { statusOf } from './StatusChip';

function tool(id: string, name: string, state: ToolState, extra: Partial<DerivedTool> = {}): DerivedTool {
  const installed: InstalledTool | null =
    state === 'installed' || state === 'update-available'
      ? { id, version: '1.0', path: '/t/' + id, external: false, installedAt: 0, sizeOnDisk: 1 }
      : null;
  return {
    id,
    name,
    tagline: name + ' tagline',
    description: '',
    category: 'Tools',
    version: '1.1',
    released: '',
    size: 0,
    downloadSize: 0,
    exe: id + '.exe',
    icon: 'package',
    notes: '',
    status: state === 'coming-soon' ? 'coming-soon' : 'available',
    state,
    installed,
    progress: null,
    detected: null,
    ...extra,
  };
}

const progress = (id: string): Progress => ({ id, phase: 'downloading', received: 1, total: 2, message: '' });
const at = (t: DerivedTool, installedAt: number): DerivedTool => ({ ...t, installed: { ...t.installed!, installedAt } });

describe('firstSentence', () => {
  const long = 'a'.repeat(200) + '. Next one.';
  const longWithBlank = 'b'.repeat(148) + ' ' + 'c'.repeat(60) + '. Tail.';
  it.each([
    ['two sentences', 'Faster saves. Fixed the crash on exit.', 'Faster saves.'],
    ['question mark', 'Why wait? It is here.', 'Why wait?'],
    ['exclamation', 'New brushes! And more.', 'New brushes!'],
    ['line break counts as blank', 'First line.\nSecond line.', 'First line.'],
    ['dot inside a version stays', 'Moves to 2.0 now. Then more.', 'Moves to 2.0 now.'],
    ['no terminator', 'Just words', 'Just words'],
    ['period at the very end', 'Only one.', 'Only one.'],
    ['empty', '', ''],
    ['200 characters cut to 149 plus dots', long, 'a'.repeat(149) + '...'],
    ['trailing blank removed before the dots', longWithBlank, 'b'.repeat(148) + '...'],
    ['exactly 150 kept whole', 'd'.repeat(149) + '. x', 'd'.repeat(149) + '.'],
  ])('%s', (_name, text, want) => {
    expect(firstSentence(text)).toBe(want);
  });

  it('151 characters are cut', () => {
    const out = firstSentence('e'.repeat(150) + '. x');
    expect(out).toBe('e'.repeat(149) + '...');
  });

  it('absent text gives empty', () => {
    expect(firstSentence(undefined)).toBe('');
  });
});

describe('gridOrder', () => {
  it.each([
    [
      'one of each state, names against the rank',
      [
        tool('a', 'Alpha', 'coming-soon'),
        tool('b', 'Bravo', 'not-installed'),
        tool('c', 'Charlie', 'installed'),
        tool('d', 'Delta', 'update-available'),
      ],
      ['d', 'c', 'b', 'a'],
    ],
    [
      'ties by name',
      [
        tool('z', 'Zeta', 'installed'),
        tool('m', 'mango', 'installed'),
        tool('a', 'Apple', 'installed'),
        tool('x', 'Xenon', 'update-available'),
      ],
      ['x', 'a', 'm', 'z'],
    ],
  ])('%s', (_name, tools, want) => {
    expect(gridOrder(tools).map((t) => t.id)).toEqual(want);
  });

  it('leaves its input alone', () => {
    const tools = [tool('b', 'B', 'not-installed'), tool('a', 'A', 'installed')];
    gridOrder(tools);
    expect(tools.map((t) => t.id)).toEqual(['b', 'a']);
  });
});

describe('pickFeatured', () => {
  it.each<[string, DerivedTool[], string | null, string | null]>([
    ['no tools, no card', [], null, null],
    ['only coming soon, no card', [tool('s', 'Soon', 'coming-soon')], null, null],
    [
      'nothing installed: first by name, not coming soon',
      [tool('z', 'Zed', 'not-installed'), tool('a', 'Aardvark', 'coming-soon'), tool('b', 'Bolt', 'not-installed')],
      'b',
      'start',
    ],
    [
      'an install running anywhere wins',
      [
        tool('u', 'Alpha', 'update-available'),
        tool('p', 'Pine', 'not-installed', { progress: progress('p') }),
        tool('q', 'Quail', 'not-installed', { progress: progress('q') }),
      ],
      'p',
      'progress',
    ],
    [
      'progress on a coming-soon entry is ignored',
      [tool('s', 'Soon', 'coming-soon', { progress: progress('s') }), tool('a', 'Able', 'not-installed')],
      'a',
      'start',
    ],
    [
      'updates: first by name',
      [tool('y', 'Yak', 'update-available'), tool('c', 'Crane', 'update-available'), tool('i', 'Ibis', 'installed')],
      'c',
      'update',
    ],
    [
      'ready: latest installed',
      [at(tool('o', 'Old', 'installed'), 100), at(tool('n', 'New', 'installed'), 300), tool('x', 'Ax', 'not-installed')],
      'n',
      'ready',
    ],
    [
      'ready: a missing installedAt counts 0',
      [
        { ...tool('m', 'Missing', 'installed'), installed: { ...tool('m', 'M', 'installed').installed!, installedAt: undefined as unknown as number } },
        at(tool('k', 'Known', 'installed'), 5),
      ],
      'k',
      'ready',
    ],
  ])('%s', (_name, tools, id, kind) => {
    const got = pickFeatured(tools);
    expect(got ? got.tool.id : null).toBe(id);
    expect(got ? got.kind : null).toBe(kind);
  });
});

describe('status chip', () => {
  const external = tool('e', 'E', 'installed');
  external.installed!.external = true;
  it.each<[string, DerivedTool, string, string]>([
    ['connected copy', external, 'Your copy', 'neutral'],
    ['detected executable', tool('d', 'D', 'not-installed', { detected: { exe: '/x/d.exe', dataDir: '/x' } }), 'Found on this PC', 'positive'],
    ['detection without executable', tool('d', 'D', 'not-installed', { detected: { dataDir: '/x' } }), 'Used here before', 'quiet'],
    ['installed', tool('i', 'I', 'installed'), 'Installed', 'positive'],
    ['update', tool('u', 'U', 'update-available'), 'Update ready', 'positive'],
    ['coming soon', tool('s', 'S', 'coming-soon'), 'Coming soon', 'quiet'],
    ['not installed', tool('n', 'N', 'not-installed'), 'Not installed', 'neutral'],
  ])('%s', (_name, t, text, tone) => {
    expect(statusOf(t)).toEqual({ text, tone });
  });
});
