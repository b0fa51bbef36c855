// What Tab can reach inside a dialog.
export const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

// Keeps Tab and Shift+Tab going round inside box: past its last stop Tab
// comes back to its first, and the reverse; focus outside it comes in.
export function keepTabInside(e: KeyboardEvent, box: HTMLElement, selector: string = FOCUSABLE): void {
  if (e.key !== 'Tab') return;
  const items = [...box.querySelectorAll<HTMLElement>(selector)].filter((el) => el.getClientRects().length > 0);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  const at = document.activeElement;
  const outside = !box.contains(at);
  if (e.shiftKey && (at === first || at === box || outside)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === last || outside)) {
    e.preventDefault();
    first.focus();
  }
}
