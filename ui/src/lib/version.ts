export const APP_VERSION = '2026.9.11';

function parts(v: string): number[] {
  return [0, 1, 2].map((i) => {
    const part = (v.split('.')[i] ?? '').trim();
    return /^\d+$/.test(part) ? Number(part) : 0;
  });
}

// Major first, three numeric parts; a part that is no number counts 0.
export function isNewerVersion(latest: string, current: string): boolean {
  const a = parts(latest);
  const b = parts(current);
  for (let i = 0; i < 3; i += 1) if (a[i] !== b[i]) return a[i] > b[i];
  return false;
}
