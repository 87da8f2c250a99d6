import { formatRate, formatSize, formatTimeLeft, percentOf } from '../lib/format';
import type { Progress } from '../state/types';

interface BarProps {
  received: number;
  total: number;
  indeterminate: boolean;
  // what is in progress, read out as the bar's name: "Pixdraw: Downloading"
  label: string;
  // the amount as said to a screen reader when a bare percent would say too little
  valueText?: string;
}

export function ProgressBar({ received, total, indeterminate, label, valueText }: BarProps) {
  const pct = percentOf(received, total);
  return (
    <div
      className={indeterminate ? 'bar indeterminate' : 'bar'}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : pct}
      aria-valuetext={indeterminate ? undefined : valueText}
    >
      <div className="fill" style={indeterminate ? undefined : { width: pct + '%' }} />
    </div>
  );
}

const PHASE_LABELS = new Map<string, string>([
  ['queued', 'Queued'],
  ['downloading', 'Downloading'],
  ['verifying', 'Verifying'],
  ['extracting', 'Extracting'],
  ['finalizing', 'Finishing'],
  ['done', 'Done'],
  ['failed', 'Failed'],
]);

// Phases an install can still be stopped in: up to its unpacking.
const CANCELLABLE = new Set(['queued', 'downloading', 'verifying', 'extracting']);

export function canCancel(progress: Progress): boolean {
  return CANCELLABLE.has(progress.phase);
}

export function phaseLabel(phase: string): string {
  return PHASE_LABELS.get(phase) ?? String(phase);
}

// What a running download's caption says of its pace: its rate and the time
// left at that rate, once the page has a sensible estimate of it.
export function paceOf(progress: Progress): string[] {
  const rate = progress.rate;
  if (progress.phase !== 'downloading' || !(progress.total > 0) || !rate || !(rate > 0)) return [];
  const left = Math.max(0, progress.total - progress.received) / rate;
  return [formatRate(rate), formatTimeLeft(left)];
}

// name: the tool the progress is for, so that the bar names it.
export function ProgressRow({ progress, name }: { progress: Progress; name: string }) {
  const determinate = progress.phase === 'downloading' && progress.total > 0;
  const label = phaseLabel(progress.phase);
  const amount = determinate ? `${percentOf(progress.received, progress.total)}% of ${formatSize(progress.total)}` : '';
  const pace = determinate ? paceOf(progress) : [];
  return (
    <div className="progress-row">
      <ProgressBar
        received={progress.received}
        total={progress.total}
        indeterminate={!determinate}
        label={`${name}: ${progress.message || label}`}
        valueText={amount}
      />
      <div className="caption">
        <span className="left">{progress.message || label}</span>
        <span className="right tnum">{determinate ? [amount, ...pace].join(' · ') : label}</span>
      </div>
    </div>
  );
}
