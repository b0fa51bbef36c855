import { useEffect, useReducer, useRef } from 'react';
import { FAR_GROUP } from '../../lib/runs';

// Which blocks of far rows hold their text: those near the view at once,
// the others from the end back, a few per idle moment, so a long
// conversation shows its end before it puts all its text in the page.
const FILL_RUNS = 8;

class Filled {
  private blocks = new Set<number>();
  // How many are filled in each group of FAR_GROUP blocks.
  private perGroup = new Map<number, number>();
  get size() {
    return this.blocks.size;
  }
  has(b: number) {
    return this.blocks.has(b);
  }
  add(b: number) {
    if (this.blocks.has(b)) return false;
    this.blocks.add(b);
    const g = Math.floor(b / FAR_GROUP);
    this.perGroup.set(g, (this.perGroup.get(g) ?? 0) + 1);
    return true;
  }
  inGroup(g: number) {
    return this.perGroup.get(g) ?? 0;
  }
}

export function useIdleFill(blocks: number) {
  const filled = useRef(new Filled());
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (filled.current.size >= blocks) return;
    const idle = typeof requestIdleCallback === 'function';
    const fill = () => {
      let added = 0;
      for (let b = blocks - 1; b >= 0 && added < FILL_RUNS; b -= 1) if (filled.current.add(b)) added += 1;
      if (added > 0) bump();
    };
    const id = idle ? requestIdleCallback(fill, { timeout: 1000 }) : window.setTimeout(fill, 0);
    return () => (idle ? cancelIdleCallback(id) : window.clearTimeout(id));
  });
  return {
    // Every block holds its rows' text, or is one of `near` (being laid out).
    complete: (near: { start: number; end: number }) => {
      let open = 0;
      for (let b = Math.max(0, near.start); b < Math.min(blocks, near.end); b += 1) if (!filled.current.has(b)) open += 1;
      return filled.current.size + open >= blocks;
    },
    has: (b: number) => filled.current.has(b),
    // How many blocks of group g hold their text.
    inGroup: (g: number) => filled.current.inGroup(g),
    // Blocks a drawing laid out filled.
    keep: (from: number, to: number) => {
      for (let b = Math.max(0, from); b < Math.min(blocks, to); b += 1) filled.current.add(b);
    },
    // A block wanted now: drawn again if it was not filled.
    want: (b: number) => {
      if (filled.current.add(b)) bump();
    },
  };
}
