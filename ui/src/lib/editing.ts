import { MENTION_LOOKBACK, mentionTokenEnd } from './mention';
import { placeholderSpansNear } from './placeholders';

export interface UnitDeletion {
  text: string;
  cursor: number;
}

// Backspace with a collapsed cursor: a whole placeholder, or a whole
// mention with its trailing blank; null leaves the key to the browser.
export function backspaceUnit(text: string, cursor: number): UnitDeletion | null {
  for (const s of placeholderSpansNear(text, cursor, cursor)) {
    if (cursor > s.start && cursor <= s.end) return { text: text.slice(0, s.start) + text.slice(s.end), cursor: s.start };
  }
  const from = Math.max(0, cursor - 1 - MENTION_LOOKBACK);
  const rel = text.slice(from, cursor).lastIndexOf('@');
  if (rel < 0) return null;
  const at = from + rel;
  const end = mentionTokenEnd(text, at);
  if (end === null) return null;
  const blank = text[end] === ' ' ? 1 : 0;
  const inside = cursor > at && cursor <= end;
  const afterBlank = blank === 1 && cursor === end + 1;
  if (!inside && !afterBlank) return null;
  return { text: text.slice(0, at) + text.slice(end + blank), cursor: at };
}

// Delete with the cursor at the start of a placeholder removes it.
export function deleteUnit(text: string, cursor: number): UnitDeletion | null {
  const s = placeholderSpansNear(text, cursor, cursor).find((p) => p.start === cursor);
  return s ? { text: text.slice(0, s.start) + text.slice(s.end), cursor: s.start } : null;
}
