import { fuzzyScore } from './fuzzy';
import { SLASH_ITEMS } from './slashItems';
import type { Project, Session } from './types';

export type PaletteGroup = 'action' | 'project' | 'session' | 'command';

export interface PaletteItem {
  id: string;
  group: PaletteGroup;
  label: string;
  description: string;
  keywords: string[];
}

export const PALETTE_GROUPS: { id: PaletteGroup; title: string }[] = [
  { id: 'action', title: '操作' },
  { id: 'project', title: '项目' },
  { id: 'session', title: '会话' },
  { id: 'command', title: '命令' },
];

export function paletteItems(projects: readonly Project[], sessions: readonly Session[]): PaletteItem[] {
  const names = new Map(projects.map((p) => [p.id, p.name]));
  const items: PaletteItem[] = [
    { id: 'action:add-project', group: 'action', label: '添加项目目录', description: '选择文件夹并创建项目', keywords: [] },
    { id: 'action:new-session', group: 'action', label: '新建会话', description: '在当前项目下创建会话', keywords: [] },
  ];
  for (const p of projects) items.push({ id: `project:${p.id}`, group: 'project', label: p.name, description: p.root_path, keywords: [p.root_path] });
  for (const s of sessions) {
    const projectName = names.get(s.project_id) ?? '';
    items.push({
      id: `session:${s.project_id}:${s.id}`,
      group: 'session',
      label: s.title.trim() === '' ? '未命名会话' : s.title,
      description: projectName,
      keywords: [s.title, projectName],
    });
  }
  for (const c of SLASH_ITEMS) {
    const description = `/${c.id} — ${c.description}`;
    items.push({ id: `command:${c.id}`, group: 'command', label: c.label, description, keywords: [c.id, c.label, c.description] });
  }
  return items;
}

export interface PaletteSection {
  group: PaletteGroup;
  title: string;
  items: PaletteItem[];
}

export function filterPalette(items: readonly PaletteItem[], query: string): PaletteSection[] {
  const q = query.trim();
  let ranked: PaletteItem[];
  if (q === '') ranked = [...items];
  else {
    const scored: { item: PaletteItem; score: number }[] = [];
    for (const item of items) {
      const hit = fuzzyScore(q, [item.label, item.description, ...item.keywords].join(' '));
      if (hit && hit.score > 0) scored.push({ item, score: hit.score });
    }
    scored.sort((a, b) => b.score - a.score || a.item.label.localeCompare(b.item.label));
    ranked = scored.map((s) => s.item);
  }
  return PALETTE_GROUPS.map((g) => ({ group: g.id, title: g.title, items: ranked.filter((i) => i.group === g.id) })).filter(
    (s) => s.items.length > 0,
  );
}
