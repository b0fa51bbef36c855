import { useEffect, type RefObject } from 'react';

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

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
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab') return;
      const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const at = document.activeElement;
      if (e.shiftKey && (at === first || at === box)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && at === last) {
        e.preventDefault();
        first.focus();
      }
    };
    box.addEventListener('keydown', onKey);
    return () => {
      box.removeEventListener('keydown', onKey);
      const at = document.activeElement;
      if (at && at !== document.body && !box.contains(at)) return;
      returnTarget(opener)?.focus();
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
}
