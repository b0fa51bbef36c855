import { fuzzyScore } from './fuzzy';

export interface IndexEntry {
  path: string;
  isDir: boolean;
  modifiedMs: number;
}

export interface MentionRow {
  entry: IndexEntry;
  name: string; // base name, folders with a trailing "/"
  parent: string; // "" at the root
  positions: number[]; // matched offsets in `name`
}

export interface MentionGroup {
  key: string;
  title: string | null;
  rows: MentionRow[];
}

export interface MentionView {
  scope: string | null;
  term: string;
  groups: MentionGroup[];
  rows: MentionRow[]; // display order, for the keys
  empty: string | null;
  showHint: boolean;
}

export const ROOT_GROUP_TITLE = '项目根目录';
const SEARCH_ROOT_TITLE = '根目录';
export const MENTION_HINT = '输入名称搜索，Tab/Enter 选中，Esc 关闭';

const parentOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
const baseOf = (p: string) => p.slice(p.lastIndexOf('/') + 1);
const byPath = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const natural = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function foldersFirstNewest(a: IndexEntry, b: IndexEntry): number {
  return Number(b.isDir) - Number(a.isDir) || b.modifiedMs - a.modifiedMs || byPath(a.path, b.path);
}

function row(entry: IndexEntry, namePositions: number[]): MentionRow {
  return { entry, name: baseOf(entry.path) + (entry.isDir ? '/' : ''), parent: parentOf(entry.path), positions: namePositions };
}

export function mentionView(entries: readonly IndexEntry[], query: string): MentionView {
  const slash = query.lastIndexOf('/');
  const scope = slash >= 0 ? query.slice(0, slash) : null;
  const term = slash >= 0 ? query.slice(slash + 1) : query;
  let rows: MentionRow[];
  if (scope !== null) {
    const inside = entries.filter((e) => parentOf(e.path) === scope);
    if (term === '') rows = [...inside].sort(foldersFirstNewest).map((e) => row(e, []));
    else {
      const hits: MentionRow[] = [];
      for (const e of inside) {
        const hit = fuzzyScore(term, baseOf(e.path));
        if (hit) hits.push(row(e, hit.positions));
      }
      // the score only decides membership: folders first, then index order
      rows = [...hits.filter((r) => r.entry.isDir), ...hits.filter((r) => !r.entry.isDir)];
    }
    const title = scope;
    return { scope, term, groups: [{ key: scope, title, rows }], rows, empty: rows.length ? null : `${scope}/ 下暂无内容`, showHint: false };
  }
  if (term === '') {
    rows = entries.filter((e) => !e.path.includes('/')).sort(foldersFirstNewest).map((e) => row(e, []));
    return {
      scope,
      term,
      groups: [{ key: '', title: null, rows }],
      rows,
      empty: rows.length ? null : '无匹配文件',
      showHint: true,
    };
  }
  const hits: MentionRow[] = [];
  for (const e of entries) {
    const hit = fuzzyScore(term, e.path);
    if (!hit) continue;
    const offset = e.path.length - baseOf(e.path).length;
    hits.push(row(e, hit.positions.filter((p) => p >= offset).map((p) => p - offset)));
  }
  const byParent = new Map<string, MentionRow[]>();
  for (const r of hits) byParent.set(r.parent, [...(byParent.get(r.parent) ?? []), r]);
  const keys = [...byParent.keys()].sort((a, b) => (a === '' ? -1 : b === '' ? 1 : natural.compare(a, b)));
  const groups: MentionGroup[] = keys.map((k) => ({
    key: k,
    title: k === '' ? SEARCH_ROOT_TITLE : `${k}/`,
    rows: byParent.get(k)!.sort((a, b) => Number(b.entry.isDir) - Number(a.entry.isDir) || natural.compare(a.name, b.name)),
  }));
  const showTitles = groups.length > 1 || (groups.length === 1 && groups[0].key !== '');
  if (!showTitles) for (const g of groups) g.title = null;
  rows = groups.flatMap((g) => g.rows);
  return { scope, term, groups, rows, empty: rows.length ? null : '无匹配文件', showHint: false };
}
