// "@" mentions of project paths: bare when every character is in the
// mention alphabet, else quoted with inner quotes doubled.
export function inAlphabet(ch: string): boolean {
  return ch === '/' || /^[A-Za-z0-9_.-]$/.test(ch) || /^\p{Unified_Ideograph}$/u.test(ch);
}

export function mentionText(path: string): string {
  const bare = path !== '' && [...path].every(inAlphabet);
  return bare ? `@${path}` : `@"${path.replace(/"/g, '""')}"`;
}

// Prose written straight after a file name ("@a.docx修改") ends the mention.
const EXT_THEN_PROSE = /\.[A-Za-z0-9_]{1,8}(?=\p{Unified_Ideograph}{2})/u;

export interface MentionQuery {
  start: number; // index of the "@"
  query: string;
}

// How far before the cursor a mention being typed may begin. Looking only
// this far keeps each key's work apart from the length of the text.
export const MENTION_LOOKBACK = 1024;

// The mention being typed at the cursor, if any.
export function mentionQueryAt(text: string, cursor: number): MentionQuery | null {
  const from = Math.max(0, cursor - MENTION_LOOKBACK);
  const before = text.slice(from, cursor);
  const rel = before.lastIndexOf('@');
  if (rel < 0) return null;
  const at = from + rel;
  const query = before.slice(rel + 1);
  if (![...query].every(inAlphabet)) return null;
  if (EXT_THEN_PROSE.test(query)) return null;
  return { start: at, query };
}

// Where the mention token starting at `at` ("@") ends (exclusive), or null
// when there is no path after the "@". A quoted path runs to its closing
// quote; a bare one is the longest alphabet run, cut after a file
// extension that CJK prose follows directly.
export function mentionTokenEnd(text: string, at: number): number | null {
  if (text[at] !== '@') return null;
  // A token is never longer than this; a longer run is not read to its end.
  const limit = Math.min(text.length, at + 4 * MENTION_LOOKBACK);
  if (text[at + 1] === '"') {
    let i = at + 2;
    while (i < limit) {
      if (text[i] === '"') {
        if (text[i + 1] === '"') {
          i += 2;
          continue;
        }
        return i + 1;
      }
      i += 1;
    }
    return null;
  }
  let end = at + 1;
  for (const ch of text.slice(at + 1, limit)) {
    if (!inAlphabet(ch)) break;
    end += ch.length;
  }
  if (end === at + 1) return null;
  const run = text.slice(at + 1, end);
  // One CJK character after the extension already counts here, so deleting
  // trailing prose goes one character at a time and never eats the path.
  const m = /\.[A-Za-z0-9_]{1,8}(?=\p{Unified_Ideograph})/u.exec(run);
  if (m) return at + 1 + m.index + m[0].length;
  return end;
}
