import type { Ref } from 'react';
import { Check, CircleAlert, Info } from 'lucide-react';
import { useLauncher } from '../state/LauncherProvider';

const ICONS = { ok: Check, err: CircleAlert, info: Info } as const;

export function Toasts({ ref }: { ref?: Ref<HTMLDivElement> }) {
  const { toasts, dismissToast } = useLauncher();
  return (
    <div className="toasts" ref={ref}>
      {toasts.map((t) => {
        const Icon = ICONS[t.kind] ?? Info;
        // Each toast is its own live region: an error interrupts, the rest
        // wait for a pause.
        const live = t.kind === 'err' ? ({ role: 'alert', 'aria-live': 'assertive' } as const) : ({ role: 'status', 'aria-live': 'polite' } as const);
        return (
          <div key={t.id} className="toast-slot" aria-atomic="true" {...live}>
            <button type="button" className={`toast ${t.kind}`} data-kind={t.kind} onClick={() => dismissToast(t.id)}>
              <Icon className="icon" size={16} aria-hidden="true" />
              <span>
                <div className="title">{t.title}</div>
                {t.body && <div className="body">{t.body}</div>}
              </span>
            </button>
            {t.action && (
              <button
                type="button"
                className="toast-action"
                onClick={() => {
                  dismissToast(t.id);
                  t.action!.run();
                }}
              >
                {t.action.label}
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}
