// Page-wide progress of a self-update; the overlay and the settings
// drawer subscribe to it.

export type UpdatePhase = 'idle' | 'downloading' | 'installing';

export interface UpdateProgress {
  phase: UpdatePhase;
  version: string;
  downloaded: number;
  total: number | null;
}

export const IDLE_PROGRESS: UpdateProgress = { phase: 'idle', version: '', downloaded: 0, total: null };

let current: UpdateProgress = IDLE_PROGRESS;
const listeners = new Set<() => void>();

export const updateProgress = {
  get: (): UpdateProgress => current,
  set(next: UpdateProgress): void {
    current = next;
    for (const fn of [...listeners]) fn();
  },
  subscribe(fn: () => void): () => void {
    listeners.add(fn);
    return () => listeners.delete(fn);
  },
};

// Rounded and clamped; none while the total is unknown.
export function progressPercent(p: UpdateProgress): number | null {
  if (p.total === null || !(p.total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((p.downloaded / p.total) * 100)));
}
