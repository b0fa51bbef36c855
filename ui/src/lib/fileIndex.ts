import type { IndexEntry } from './mentionCandidates';

export type { IndexEntry } from './mentionCandidates';

// Unpacked document folders are scratch space, never part of the index.
function isUnpackedSegment(segment: string): boolean {
  const s = segment.toLowerCase();
  return s === 'unpacked' || s.endsWith('_unpacked');
}

export function sortIndex(entries: IndexEntry[]): IndexEntry[] {
  return entries.sort((a, b) => b.modifiedMs - a.modifiedMs || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

export function sameIndex(a: readonly IndexEntry[], b: readonly IndexEntry[]): boolean {
  return a.length === b.length && a.every((e, i) => e.path === b[i].path && e.isDir === b[i].isDir && e.modifiedMs === b[i].modifiedMs);
}

// Patches the index with paths a tool or an import changed; null when no
// path was usable (the index and its revision stay as they are).
export function mergeChangedPaths(entries: readonly IndexEntry[], rawPaths: readonly string[], now: number): IndexEntry[] | null {
  const paths: { path: string; slash: boolean }[] = [];
  for (const raw of rawPaths) {
    const p = raw.trim().replace(/\\/g, '/');
    const path = p.replace(/\/+$/, '');
    if (path === '' || path.split('/').some(isUnpackedSegment)) continue;
    paths.push({ path, slash: p.endsWith('/') });
  }
  if (paths.length === 0) return null;
  const map = new Map(entries.map((e) => [e.path, { ...e }]));
  const below = (path: string) => {
    const prefix = `${path}/`;
    for (const k of map.keys()) if (k.startsWith(prefix)) return true;
    return paths.some((o) => o.path.startsWith(prefix));
  };
  for (const { path, slash } of paths) {
    const old = map.get(path);
    const isDir = old?.isDir === true || slash || below(path);
    const modifiedMs = old?.modifiedMs ?? now;
    map.set(path, { path, isDir, modifiedMs });
    if (isDir) continue;
    const parts = path.split('/');
    for (let i = 1; i < parts.length; i += 1) {
      const dir = parts.slice(0, i).join('/');
      const existing = map.get(dir);
      if (!existing) map.set(dir, { path: dir, isDir: true, modifiedMs });
      else if (!existing.isDir) existing.isDir = true;
    }
  }
  const parents = new Set<string>();
  for (const k of map.keys()) {
    for (let i = k.indexOf('/'); i >= 0; i = k.indexOf('/', i + 1)) parents.add(k.slice(0, i));
  }
  for (const e of map.values()) if (parents.has(e.path)) e.isDir = true;
  return sortIndex([...map.values()]);
}
