// Library rules: the featured pick, grid order and the featured line.

import type { DerivedTool, ToolState } from '../state/types';

export type FeaturedKind = 'progress' | 'update' | 'start' | 'ready';

export interface Featured {
  tool: DerivedTool;
  kind: FeaturedKind;
}

const byName = (a: DerivedTool, b: DerivedTool) => a.name.localeCompare(b.name);

export function pickFeatured(tools: DerivedTool[]): Featured | null {
  const pool = tools.filter((t) => t.state !== 'coming-soon');
  const working = pool.find((t) => t.progress);
  if (working) return { tool: working, kind: 'progress' };
  const updates = pool.filter((t) => t.state === 'update-available').sort(byName);
  if (updates.length) return { tool: updates[0], kind: 'update' };
  const installed = pool.filter((t) => t.installed);
  if (!installed.length) {
    const first = [...pool].sort(byName)[0];
    return first ? { tool: first, kind: 'start' } : null;
  }
  let best = installed[0];
  for (const t of installed) {
    if ((t.installed?.installedAt ?? 0) > (best.installed?.installedAt ?? 0)) best = t;
  }
  return { tool: best, kind: 'ready' };
}

const RANK: Record<ToolState, number> = {
  'update-available': 0,
  installed: 1,
  'not-installed': 2,
  'coming-soon': 3,
};

export function gridOrder(tools: DerivedTool[]): DerivedTool[] {
  return [...tools].sort((a, b) => RANK[a.state] - RANK[b.state] || byName(a, b));
}

// The text up to the first blank after ".", "!" or "?", cut to the limit.
export function firstSentence(text: string | null | undefined, limit = 150): string {
  const s = text ?? '';
  const m = /[.!?]\s/.exec(s);
  const sentence = m ? s.slice(0, m.index + 1) : s;
  if (sentence.length <= limit) return sentence;
  return sentence.slice(0, limit - 1).replace(/\s+$/, '') + '...';
}
