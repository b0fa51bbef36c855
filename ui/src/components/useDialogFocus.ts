import { useEffect, type RefObject } from 'react';
import { keepTabInside } from '../lib/tabTrap';

// Where the focus goes back to when a dialog closes: what had it before the
// dialog opened, or the message box when that is gone.
function returnTarget(opener: HTMLElement | null): HTMLElement | null {
  if (opener && opener.isConnected && opener !== document.body && !(opener as HTMLButtonElement).disabled) return opener;
  const box = document.querySelector<HTMLTextAreaElement>('textarea.composer-input');
  return box && !box.disabled ? box : null;
}

// A dialog takes the focus when it opens, keeps Tab inside itself, and
// gives the focus back to its opener when it closes (unless something else
// has taken it meanwhile).
export function useDialogFocus(ref: RefObject<HTMLElement | null>, initial?: () => HTMLElement | null): void {
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const box = ref.current;
    if (!box) return;
    (initial?.() ?? box).focus();
    const onKey = (e: KeyboardEvent) => keepTabInside(e, box);
    box.addEventListener('keydown', onKey);
    return () => {
      box.removeEventListener('keydown', onKey);
      const at = document.activeElement;
      if (at && at !== document.body && !box.contains(at)) return;
      returnTarget(opener)?.focus();
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
}
