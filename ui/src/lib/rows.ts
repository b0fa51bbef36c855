// The conversation as rows: a message, or a piece of a long one, is a unit,
// each a row of the list; the rows' tops, and which row stands at a height.
import { linkDefinitions, markdownPieces } from './pieces';
import type { MessageRecord } from './types';

// A very long text the user pasted (a document) shows folded: its
// beginning, the whole on request. Answers are never folded.
export const FOLD_FROM = 20_000;
export const FOLD_SHOWN = 3_000;

export function foldedHead(text: string): string {
  const cut = text.lastIndexOf('\n', FOLD_SHOWN);
  return text.slice(0, cut > FOLD_SHOWN / 2 ? cut : FOLD_SHOWN);
}

export interface Unit {
  key: string;
  m: MessageRecord;
  piece: number;
  last: boolean;
  text: string;
  folded: boolean;
  // The text's link reference definitions, which a piece renders with.
  defs: string;
}

export function unitsOf(messages: readonly MessageRecord[], unfolded: ReadonlySet<string>): Unit[] {
  const out: Unit[] = [];
  for (const m of messages) {
    const content = m.content ?? '';
    const folded = m.role === 'user' && content.length >= FOLD_FROM && !unfolded.has(m.id);
    const pieces = folded ? [content] : markdownPieces(content);
    const defs = pieces.length > 1 ? linkDefinitions(content) : '';
    pieces.forEach((text, piece) => {
      out.push({ key: piece === 0 ? m.id : `${m.id}#${piece}`, m, piece, last: piece === pieces.length - 1, text, folded, defs });
    });
  }
  return out;
}

// The characters a row shows, which its height is guessed from.
// What a unit renders as Markdown.
export const markdownOf = (u: Unit) => (u.folded ? foldedHead(u.text) : u.defs === '' ? u.text : `${u.text}\n\n${u.defs}`);

export const shownChars = (u: Unit) => (u.folded ? FOLD_SHOWN : u.text.length);

// Row tops, n + 1 long: pos[i] is where unit i begins, pos[n] the whole.
export function rowTops(units: readonly Unit[], heightOf: (u: Unit) => number): Float64Array {
  const pos = new Float64Array(units.length + 1);
  for (let i = 0; i < units.length; i += 1) pos[i + 1] = pos[i] + heightOf(units[i]);
  return pos;
}

// The first index whose row ends below `y`, in row tops `pos`; the last
// row below the end, the first above the start.
export function rowAt(pos: Float64Array, y: number): number {
  let lo = 0;
  let hi = pos.length - 2;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (pos[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return Math.max(0, lo);
}

// A row not measured yet counts as a fixed part and a part per character,
// both learnt from the rows that were.
export const FIRST_PX_PER_CHAR = 0.5;
export const ROW_BASE_PX = 64;
export interface Measured {
  px: number;
  chars: number;
  count: number;
}
export function guessHeight(u: Unit, { px, chars, count }: Measured): number {
  const rate = count > 0 && chars > 0 ? Math.max(0, px - ROW_BASE_PX * count) / chars : FIRST_PX_PER_CHAR;
  return Math.round(ROW_BASE_PX + shownChars(u) * rate);
}
