// {{hint}} spans of a template prompt; the composer edits each as a unit.

export interface Span {
  start: number;
  end: number; // exclusive
}

export function placeholderSpans(text: string): Span[] {
  const out: Span[] = [];
  for (const m of text.matchAll(/\{\{[^{}\n]*?\}\}/g)) out.push({ start: m.index!, end: m.index! + m[0].length });
  return out;
}

export function firstPlaceholderFrom(text: string, from: number): Span | null {
  return placeholderSpans(text).find((s) => s.start >= from) ?? null;
}

// A hint is short: the spans around a cursor are found in this much text on
// either side, so editing keys cost the same in a long text.
const NEAR = 2048;

export function placeholderSpansNear(text: string, from: number, to: number): Span[] {
  const start = Math.max(0, from - NEAR);
  const window = text.slice(start, Math.min(text.length, to + NEAR));
  return placeholderSpans(window).map((s) => ({ start: s.start + start, end: s.end + start }));
}
