import { mentionTokenEnd } from './mention';
import { placeholderSpans } from './placeholders';

export interface UnitDeletion {
  text: string;
  cursor: number;
}

// Backspace with a collapsed cursor: a whole placeholder, or a whole
// mention with its trailing blank; null leaves the key to the browser.
export function backspaceUnit(text: string, cursor: number): UnitDeletion | null {
  for (const s of placeholderSpans(text)) {
    if (cursor > s.start && cursor <= s.end) return { text: text.slice(0, s.start) + text.slice(s.end), cursor: s.start };
  }
  const at = text.lastIndexOf('@', cursor - 1);
  if (at < 0) return null;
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
  const s = placeholderSpans(text).find((p) => p.start === cursor);
  return s ? { text: text.slice(0, s.start) + text.slice(s.end), cursor: s.start } : null;
}
