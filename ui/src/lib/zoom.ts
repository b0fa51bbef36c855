export const MIN_SCALE = 1;
export const MAX_SCALE = 2;
export const SCALE_STEP = 0.2;

// Absent, blank or non-numeric → 1; else the nearest 0.2 step in 1..2.
export function normalizeScale(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n)) return 1;
  const stepped = Math.round(n / SCALE_STEP) * SCALE_STEP;
  const clamped = Math.min(MAX_SCALE, Math.max(MIN_SCALE, stepped));
  return Math.round(clamped * 10) / 10;
}

export function scalePercent(scale: number): string {
  return `${Math.round(scale * 100)}%`;
}
