import { formatSize, percentOf } from '../lib/format';
import type { Progress } from '../state/types';

export function ProgressBar({ received, total, indeterminate }: { received: number; total: number; indeterminate: boolean }) {
  const pct = percentOf(received, total);
  return (
    <div
      className={indeterminate ? 'bar indeterminate' : 'bar'}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : pct}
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

export function phaseLabel(phase: string): string {
  return PHASE_LABELS.get(phase) ?? String(phase);
}

export function ProgressRow({ progress }: { progress: Progress }) {
  const determinate = progress.phase === 'downloading' && progress.total > 0;
  const label = phaseLabel(progress.phase);
  return (
    <div className="progress-row">
      <ProgressBar received={progress.received} total={progress.total} indeterminate={!determinate} />
      <div className="caption">
        <span className="left">{progress.message || label}</span>
        <span className="right tnum">
          {determinate ? `${percentOf(progress.received, progress.total)}% of ${formatSize(progress.total)}` : label}
        </span>
      </div>
    </div>
  );
}
