import { useEffect, useLayoutEffect, useRef, useState } from 'react';

// Newest items drawn in the first frame of a list: a screenful of long
// answers; shorter ones fill the rest of the screen a task later.
export const FIRST_DRAWN = 6;
// Earlier items are added a few per task; the number adapts so that each
// task's drawing stays near TASK_BUDGET_MS, well under a long task.
const TASK_BUDGET_MS = 40;
const MIN_PER_TASK = 2;
const MAX_PER_TASK = 40;

interface RenderWindow {
  key: string | null;
  hidden: number;
  started: boolean;
}

const opened = (key: string | null, total: number): RenderWindow => ({ key, hidden: Math.max(0, total - FIRST_DRAWN), started: total > 0 });

// How many of the oldest of `total` items are not drawn yet. A list starts
// (anew for every key, or when its first items arrive) with only the newest
// drawn; the older ones follow a few at a time, one task each. Items added
// later at the end are drawn at once.
export function useRenderWindow(key: string | null, total: number): number {
  const [win, setWin] = useState<RenderWindow>(() => opened(key, total));
  const perTask = useRef(FIRST_DRAWN);
  const asked = useRef(0);
  let current = win;
  if (win.key !== key || (!win.started && total > 0)) {
    current = opened(key, total);
    setWin(current);
  }
  const hidden = Math.min(current.hidden, total);

  // The time from asking for more to their commit sizes the next step.
  useLayoutEffect(() => {
    if (asked.current === 0) return;
    const took = performance.now() - asked.current;
    asked.current = 0;
    if (took > TASK_BUDGET_MS) perTask.current = Math.max(MIN_PER_TASK, Math.floor(perTask.current / 2));
    else if (took < TASK_BUDGET_MS / 2) perTask.current = Math.min(MAX_PER_TASK, perTask.current * 2);
  }, [hidden]);

  useEffect(() => {
    if (hidden === 0) return;
    const next = () => {
      asked.current = performance.now();
      setWin((w) => (w.key === key ? { ...w, hidden: Math.max(0, Math.min(w.hidden, total) - perTask.current) } : w));
    };
    const idle = window.requestIdleCallback;
    if (idle) {
      const id = idle(next, { timeout: 100 });
      return () => window.cancelIdleCallback(id);
    }
    const id = window.setTimeout(next, 16);
    return () => window.clearTimeout(id);
  }, [key, hidden, total]);

  return hidden;
}
