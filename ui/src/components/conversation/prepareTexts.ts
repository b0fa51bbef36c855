import { isKept, prepareMarkdown } from '../Markdown';

// Parses the texts a drawing is about to show, a slice of `sliceMs` at a
// time (at least one text), so that opening a long session never holds the
// page for the whole screen's Markdown at once. The first slice runs at
// once: when it is enough, `done` is called before this returns. Answers a
// cancel.
export function prepareTexts(texts: readonly string[], done: () => void, sliceMs = 40): () => void {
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
  if (todo.length > 0) slice();
  else done();
  return () => window.clearTimeout(timer);
}
