import { useEffect, useRef, type ReactNode } from 'react';
import { createFocusTrap } from 'focus-trap';

interface Props {
  title: string;
  body: ReactNode;
  actions: ReactNode;
  onClose: () => void;
}

// Escape or a press on the scrim outside the dialog closes it. While it is
// open nothing behind it can be reached: everything outside the dialog is
// inert, and Tab and Shift+Tab go round the dialog's own controls. The first
// focus goes to the control marked data-autofocus (a confirm dialog's
// Cancel), or else to the dialog itself; on close the focus goes back to the
// control that opened it, if that is still there.
// The focus is taken once, when the dialog opens: a re-render of its owner (a
// toast expiring, a progress event) gives it a new onClose but must not pull
// the focus back from wherever the user moved it.
export function Modal({ title, body, actions, onClose }: Props) {
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const el = dialog.current!;
    const trap = createFocusTrap(el, {
      initialFocus: () => el.querySelector<HTMLElement>('[data-autofocus]') ?? el,
      fallbackFocus: el,
      // the dialog appears after the click that asked for it, so no key is
      // still on its way to the control that takes the focus
      delayInitialFocus: false,
      delayReturnFocus: false,
      isolateSubtrees: 'inert',
      escapeDeactivates: false,
      allowOutsideClick: true,
      setReturnFocus: (opener) => (opener instanceof HTMLElement && opener.isConnected ? opener : false),
    });
    trap.activate();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      trap.deactivate();
    };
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
