import { useEffect } from 'react';

// Whether a key press asks to go back: Alt+Left as in a browser, and Escape
// where the page takes it as Back too.
function isBackKey(e: KeyboardEvent, escape: boolean): boolean {
  if (e.ctrlKey || e.metaKey || e.shiftKey) return false;
  if (e.key === 'ArrowLeft') return e.altKey;
  return escape && e.key === 'Escape' && !e.altKey;
}

// Goes back on those keys while `enabled`. A key that a control or a dialog
// has already taken (default prevented) is left to it.
export function useBackKeys(back: () => void, { escape = false, enabled = true } = {}) {
  useEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !isBackKey(e, escape)) return;
      e.preventDefault();
      back();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [back, escape, enabled]);
}
