import { fuzzyScore } from './fuzzy';
import { categoryLabel, SLASH_CATEGORIES, type SlashCategory, type SlashItem } from './slashItems';
import { firstPlaceholderFrom } from './placeholders';

export interface SlashToken {
  start: number; // index of the "/"
  query: string;
}

// A "/" at the start or after whitespace, with no whitespace up to the cursor.
// Looked for this far before the cursor only, so that a key costs the
// same in a long text.
export const SLASH_LOOKBACK = 256;

export function slashTokenAt(text: string, cursor: number): SlashToken | null {
  const from = Math.max(0, cursor - SLASH_LOOKBACK);
  const before = text.slice(from, cursor);
  const rel = before.lastIndexOf('/');
  if (rel < 0) return null;
  const at = from + rel;
  if (at > 0 && !/\s/.test(text[at - 1])) return null;
  const query = before.slice(rel + 1);
  if (/\s/.test(query)) return null;
  return { start: at, query };
}

export interface SlashMatch {
  item: SlashItem;
  score: number;
  labelPositions: number[];
}

export interface SlashGroup {
  category: SlashCategory;
  label: string;
  matches: SlashMatch[];
}

export function slashSearchText(item: SlashItem): string {
  return [item.id, item.label, item.description, categoryLabel(item.category), ...item.keywords].join(' ');
}

// Grouped by category in menu order, each group best first.
export function matchSlashItems(items: readonly SlashItem[], query: string): SlashGroup[] {
  const q = query.trim();
  const groups: SlashGroup[] = [];
  for (const c of SLASH_CATEGORIES) {
    const matches: SlashMatch[] = [];
    for (const item of items) {
      if (item.category !== c.id) continue;
      if (q === '') {
        matches.push({ item, score: 0, labelPositions: [] });
        continue;
      }
      const hit = fuzzyScore(q, slashSearchText(item));
      if (!hit) continue;
      matches.push({ item, score: hit.score, labelPositions: fuzzyScore(q, item.label)?.positions ?? [] });
    }
    matches.sort((a, b) => b.score - a.score);
    if (matches.length > 0) groups.push({ category: c.id, label: c.label, matches });
  }
  return groups;
}

export interface TextEdit {
  text: string;
  selectionStart: number;
  selectionEnd: number;
}

function placeAfterInsert(text: string, from: number, end: number): TextEdit {
  const ph = firstPlaceholderFrom(text, from);
  if (ph && ph.start < end) return { text, selectionStart: ph.start, selectionEnd: ph.end };
  return { text, selectionStart: end, selectionEnd: end };
}

// A choice made in the popup or the menu.
export function applySlashChoice(text: string, cursor: number, item: SlashItem): TextEdit {
  const token = slashTokenAt(text, cursor);
  if (item.prompt === undefined) {
    const cmd = `/${item.id}${item.acceptsTail ? ' ' : ''}`;
    if (!token) return { text: cmd, selectionStart: cmd.length, selectionEnd: cmd.length };
    const next = text.slice(0, token.start) + cmd + text.slice(cursor);
    const end = token.start + cmd.length;
    return { text: next, selectionStart: end, selectionEnd: end };
  }
  const from = token ? token.start : cursor;
  const next = text.slice(0, from) + item.prompt + text.slice(cursor);
  return placeAfterInsert(next, from, from + item.prompt.length);
}

// The palette's insertion: always at the end of the input.
export function appendSlashChoice(text: string, item: SlashItem): TextEdit {
  if (item.prompt === undefined) {
    const cmd = `/${item.id}${item.acceptsTail ? ' ' : ''}`;
    const sep = text === '' || /[ \n]$/.test(text) ? '' : ' ';
    const next = text + sep + cmd;
    return { text: next, selectionStart: next.length, selectionEnd: next.length };
  }
  const token = slashTokenAt(text, text.length);
  const from = token ? token.start : text.length;
  const next = text.slice(0, from) + item.prompt;
  return placeAfterInsert(next, from, next.length);
}
