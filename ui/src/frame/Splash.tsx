import { type MouseEvent } from 'react';
import { bridge } from '../bridge';
import { formatSize, percentOf } from '../lib/format';
import { mark, name, tagline } from '../lib/constants';
import { useLauncher } from '../state/LauncherProvider';
import { ProgressBar } from '../components/Progress';

// The least opacity of a log line: in the log's body colour on the splash's
// black it still reads at 4.5:1 (4.8:1); the danger colour of an error line
// needs more for the same (4.9:1 at its floor).
export const LOG_FLOOR = 0.6;
export const ERROR_LOG_FLOOR = 0.8;

// Opacity of log line k of m shown, oldest first: from the floor for the
// oldest up to full for the newest of several; a lone line is dim.
export function logOpacity(k: number, m: number, error = false): number {
  const ramp = LOG_FLOOR + ((1 - LOG_FLOOR) * k) / Math.max(1, m - 1);
  return error ? Math.max(ERROR_LOG_FLOOR, ramp) : ramp;
}

export function Splash({ leaving }: { leaving: boolean }) {
  const { boot, launcher, skipStartupUpdates } = useLauncher();
  const lines = boot.lines.slice(-4);
  const determinate = !boot.indeterminate && boot.total > 0;
  const first = boot.lines.length - lines.length;

  // The whole layer is a drag region; its foot is not.
  const onDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0 || leaving) return;
    if ((e.target as HTMLElement).closest('.splash-foot')) return;
    try {
      void bridge().window.startDragging().catch(() => {});
    } catch {
      // no bridge
    }
  };

  return (
    <div className={leaving ? 'splash leaving' : 'splash'} data-drag-region="" onMouseDown={onDown} aria-busy={!leaving}>
      <div className="splash-top">
        <span className="brand-mark splash-mark">{mark}</span>
        <div className="splash-name">{name}</div>
        <div className="splash-tagline">{tagline}</div>
      </div>
      <div className="splash-foot">
        <div className="boot-log" aria-live="polite">
          {lines.map((line, k) => (
            <div
              key={first + k}
              className={line.error ? 'line error' : 'line'}
              style={{ opacity: logOpacity(k, lines.length, line.error) }}
            >
              {line.text}
            </div>
          ))}
        </div>
        <div className="boot-phase-row">
          <div className="boot-phase" key={boot.phase}>
            {boot.phase}
          </div>
          {boot.skippable && !leaving && (
            <button
              type="button"
              className="boot-skip"
              title="Open the library now. The updates go on there, each with its progress."
              onClick={skipStartupUpdates}
            >
              Skip
            </button>
          )}
        </div>
        <ProgressBar
          received={boot.received}
          total={boot.total}
          indeterminate={!determinate}
          label={boot.phase ? `${name}: ${boot.phase}` : `${name} is starting`}
          valueText={determinate ? `${percentOf(boot.received, boot.total)}% of ${formatSize(boot.total)}` : undefined}
        />
        <div className="splash-meta tnum">
          <span>{launcher ? `v${launcher.version}` : ''}</span>
          <span>{determinate ? `${percentOf(boot.received, boot.total)}% of ${formatSize(boot.total)}` : ''}</span>
        </div>
      </div>
    </div>
  );
}
