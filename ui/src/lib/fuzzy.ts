// One fuzzy matcher for the slash popup, the mention popup and the palette.

export interface FuzzyHit {
  score: number;
  positions: number[];
}

export interface FuzzyResult<T> extends FuzzyHit {
  item: T;
}

const EMPTY_QUERY_LIMIT = 8;

// Each query character taken at its first possible place, in order.
// Positions are UTF-16 offsets into `text`.
export function fuzzyScore(query: string, text: string): FuzzyHit | null {
  const q = Array.from(query.trim().toLowerCase());
  if (q.length === 0) return { score: 0, positions: [] };
  const positions: number[] = [];
  let qi = 0;
  let offset = 0;
  for (const ch of text) {
    if (qi < q.length && ch.toLowerCase() === q[qi]) {
      positions.push(offset);
      qi += 1;
    }
    offset += ch.length;
  }
  if (qi < q.length) return null;
  let score = 10 * positions.length;
  for (let i = 1; i < positions.length; i += 1) {
    const prevLen = text.codePointAt(positions[i - 1])! > 0xffff ? 2 : 1;
    if (positions[i] === positions[i - 1] + prevLen) score += 5;
  }
  for (const segment of text.split(/[/\\]/)) {
    if (segment.toLowerCase().startsWith(q[0])) score += 3;
  }
  score -= 0.05 * Math.min(text.length, 80);
  return { score, positions };
}

// Matching items by score, highest first; ties keep input order.
export function fuzzyFilter<T>(items: readonly T[], query: string, textOf: (item: T) => string): FuzzyResult<T>[] {
  if (query.trim() === '') return items.slice(0, EMPTY_QUERY_LIMIT).map((item) => ({ item, score: 0, positions: [] }));
  const out: FuzzyResult<T>[] = [];
  for (const item of items) {
    const hit = fuzzyScore(query, textOf(item));
    if (hit) out.push({ item, ...hit });
  }
  return out.sort((a, b) => b.score - a.score);
}
