import { isKept, prepareMarkdown } from '../Markdown';

// Parses the texts a drawing is about to show, a slice of `sliceMs` at a
// time (at least one text), so that opening a long session never holds the
// page for the whole screen's Markdown at once. A few texts (a short
// session) start at once, and when the first slice is enough `done` is
// called before this returns, so nothing flashes; more start in the next
// task, away from the one that read the history. Answers a cancel.
export function prepareTexts(texts: readonly string[], done: () => void, sliceMs = 40, atOnce = 4): () => void {
  const todo = texts.filter((t) => !isKept(t));
  let at = 0;
  let timer: number | undefined;
  const slice = () => {
    const from = performance.now();
    do prepareMarkdown(todo[at++]);
    while (at < todo.length && performance.now() - from < sliceMs);
    next();
  };
  const next = () => {
    if (at >= todo.length) done();
    else timer = window.setTimeout(slice, 0);
  };
  if (todo.length > 0 && todo.length <= atOnce) slice();
  else next();
  return () => window.clearTimeout(timer);
}
