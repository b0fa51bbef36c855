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
