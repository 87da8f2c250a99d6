import { Check, CircleAlert, Info } from 'lucide-react';
import { useLauncher } from '../state/LauncherProvider';

const ICONS = { ok: Check, err: CircleAlert, info: Info } as const;

export function Toasts() {
  const { toasts, dismissToast } = useLauncher();
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => {
        const Icon = ICONS[t.kind] ?? Info;
        return (
          <button type="button" key={t.id} className={`toast ${t.kind}`} data-kind={t.kind} onClick={() => dismissToast(t.id)}>
            <Icon className="icon" size={16} aria-hidden="true" />
            <span>
              <div className="title">{t.title}</div>
              {t.body && <div className="body">{t.body}</div>}
            </span>
          </button>
        );
      })}
    </div>
  );
}
