import { type RefObject, useEffect, useRef } from 'react';

// Focus in a row that is drawn no longer goes to the conversation itself,
// so the reading keys keep working. Call the answer after each drawing.
export function useFocusKept(scroller: RefObject<HTMLDivElement | null>) {
  const within = useRef(false);
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const onIn = (e: FocusEvent) => {
      within.current = el.contains(e.target as Node);
    };
    // A blur to nowhere of an element still in the page is the user's; one
    // removed with its row is not.
    const onOut = (e: FocusEvent) => {
      const to = e.relatedTarget as Node | null;
      if (to) within.current = el.contains(to);
      else {
        const from = e.target as Node;
        queueMicrotask(() => {
          if (from.isConnected) within.current = false;
        });
      }
    };
    document.addEventListener('focusin', onIn);
    el.addEventListener('focusout', onOut);
    return () => {
      document.removeEventListener('focusin', onIn);
      el.removeEventListener('focusout', onOut);
    };
  }, [scroller]);
  return () => {
    const el = scroller.current;
    const at = document.activeElement;
    if (el && within.current && (at === null || at === document.body)) el.focus({ preventScroll: true });
  };
}
