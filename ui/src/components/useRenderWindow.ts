import { startTransition, useEffect, useState } from 'react';

// Newest items drawn first: a screenful of long answers; shorter ones fill
// the rest of the screen a moment later.
export const FIRST_DRAWN = 6;
// Earlier items added per step once the first ones show.
export const DRAWN_PER_STEP = 8;

interface RenderWindow {
  key: string | null;
  hidden: number;
  started: boolean;
}

const opened = (key: string | null, total: number): RenderWindow => ({ key, hidden: total, started: total > 0 });

// How many of the oldest of `total` items are not drawn yet. A list starts
// (anew for every key, or when its first items arrive) with nothing drawn,
// then the newest few, then the older ones a few at a time. Each step is a
// transition: the drawing yields between items, so no step is one long
// task, and newer updates (a streamed answer) go first. Items added later
// at the end are drawn at once.
export function useRenderWindow(key: string | null, total: number): number {
  const [win, setWin] = useState<RenderWindow>(() => opened(key, total));
  let current = win;
  if (win.key !== key || (!win.started && total > 0)) {
    current = opened(key, total);
    setWin(current);
  }
  const hidden = Math.min(current.hidden, total);
  const first = hidden === total && total > 0;

  useEffect(() => {
    if (hidden === 0) return;
    const step = first ? Math.min(total, FIRST_DRAWN) : DRAWN_PER_STEP;
    const next = () =>
      startTransition(() => setWin((w) => (w.key === key ? { ...w, hidden: Math.max(0, Math.min(w.hidden, total) - step) } : w)));
    // The newest go out at once; the rest when the page is idle.
    if (first) {
      next();
      return;
    }
    const idle = window.requestIdleCallback;
    if (idle) {
      const id = idle(next, { timeout: 100 });
      return () => window.cancelIdleCallback(id);
    }
    const id = window.setTimeout(next, 16);
    return () => window.clearTimeout(id);
  }, [key, hidden, total, first]);

  return hidden;
}
