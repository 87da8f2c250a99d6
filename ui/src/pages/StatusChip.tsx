import { Chip, type ChipTone } from '../components/Chip';
import type { DerivedTool } from '../state/types';

export function statusOf(tool: DerivedTool): { text: string; tone: ChipTone } {
  if (tool.installed?.external) return { text: 'Your copy', tone: 'neutral' };
  if (tool.detected?.exe) return { text: 'Found on this PC', tone: 'positive' };
  if (tool.detected) return { text: 'Used here before', tone: 'quiet' };
  if (tool.state === 'installed') return { text: 'Installed', tone: 'positive' };
  if (tool.state === 'update-available') return { text: 'Update ready', tone: 'positive' };
  if (tool.state === 'coming-soon') return { text: 'Coming soon', tone: 'quiet' };
  return { text: 'Not installed', tone: 'neutral' };
}

export function StatusChip({ tool }: { tool: DerivedTool }) {
  const { text, tone } = statusOf(tool);
  return <Chip tone={tone}>{text}</Chip>;
}
