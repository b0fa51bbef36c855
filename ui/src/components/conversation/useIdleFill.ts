import { useEffect, useReducer, useRef } from 'react';

// Which blocks of far rows hold their text: those near the view at once,
// the others from the end back, a few per idle moment, so a long
// conversation shows its end before it puts all its text in the page.
const FILL_RUNS = 8;

export function useIdleFill(blocks: number) {
  const filled = useRef(new Set<number>());
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (filled.current.size >= blocks) return;
    const idle = typeof requestIdleCallback === 'function';
    const fill = () => {
      let added = 0;
      for (let b = blocks - 1; b >= 0 && added < FILL_RUNS; b -= 1) {
        if (filled.current.has(b)) continue;
        filled.current.add(b);
        added += 1;
      }
      if (added > 0) bump();
    };
    const id = idle ? requestIdleCallback(fill, { timeout: 1000 }) : window.setTimeout(fill, 0);
    return () => (idle ? cancelIdleCallback(id) : window.clearTimeout(id));
  });
  return {
    // Every block holds its rows' text, or is one of `near` (being laid out).
    complete: (near: { start: number; end: number }) => {
      for (let b = 0; b < blocks; b += 1) if (!filled.current.has(b) && (b < near.start || b >= near.end)) return false;
      return true;
    },
    has: (b: number) => filled.current.has(b),
    // Blocks a drawing laid out filled.
    keep: (from: number, to: number) => {
      for (let b = Math.max(0, from); b < Math.min(blocks, to); b += 1) filled.current.add(b);
    },
    // A block wanted now: drawn again if it was not filled.
    want: (b: number) => {
      if (filled.current.has(b)) return;
      filled.current.add(b);
      bump();
    },
  };
}
