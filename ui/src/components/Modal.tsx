import { useEffect, useRef, type ReactNode } from 'react';

interface Props {
  title: string;
  body: ReactNode;
  actions: ReactNode;
  onClose: () => void;
}

// Escape or a press on the scrim outside the dialog closes it. The dialog
// takes the focus once, when it opens: a re-render of its owner (a toast
// expiring, a progress event) gives it a new onClose but must not pull the
// focus back from wherever the user moved it.
export function Modal({ title, body, actions, onClose }: Props) {
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    dialog.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div
      className="scrim"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close.current();
      }}
    >
      <div className="dialog" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1} ref={dialog}>
        <h2>{title}</h2>
        <div className="body">{body}</div>
        <div className="actions">{actions}</div>
      </div>
    </div>
  );
}
