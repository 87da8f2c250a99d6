import type { ReactNode } from 'react';

// neutral; positive/action in primary; running in warning; quiet muted
export type ChipTone = 'neutral' | 'positive' | 'action' | 'running' | 'quiet';

export function Chip({ tone = 'neutral', children, title }: { tone?: ChipTone; children: ReactNode; title?: string }) {
  return (
    <span className={`chip ${tone}`} title={title}>
      {children}
    </span>
  );
}
