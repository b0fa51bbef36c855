import { type RefObject, useEffect, useState } from 'react';

// The rows drawn in full that hold an end of the selection: they keep their
// form, so that the selection survives scrolling away from them.
export function useKeptSelection(content: RefObject<HTMLDivElement | null>): ReadonlySet<string> {
  const [kept, setKept] = useState<ReadonlySet<string>>(() => new Set());
  useEffect(() => {
    const onChange = () => {
      const inner = content.current;
      const sel = document.getSelection();
      const keys = new Set<string>();
      for (const node of [sel?.anchorNode, sel?.focusNode]) {
        const el = node instanceof Element ? node : node?.parentElement;
        const row = el && inner?.contains(el) ? el.closest<HTMLElement>('.message-row') : null;
        if (row?.dataset.key && !row.classList.contains('far')) keys.add(row.dataset.key);
      }
      setKept((old) => (old.size === keys.size && [...keys].every((k) => old.has(k)) ? old : keys));
    };
    document.addEventListener('selectionchange', onChange);
    return () => document.removeEventListener('selectionchange', onChange);
  }, [content]);
  return kept;
}
