// A long Markdown text cut into pieces that each parse on their own: cuts
// fall on blank lines outside fenced code and display math, and on a line
// end when a stretch has no blank line for long. The pieces joined give
// the text back. Cuts depend only on what comes before them, so a text
// that grows keeps the pieces it had.
export const PIECE_CHARS = 8_000;

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

export function markdownPieces(text: string, size = PIECE_CHARS): string[] {
  if (text.length <= size) return [text];
  const out: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let math = false;
  for (let at = 0; at < text.length; ) {
    const nl = text.indexOf('\n', at);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(at, end);
    const open = FENCE.exec(line);
    if (fence !== null) {
      if (open && open[1][0] === fence[0] && open[1].length >= fence.length && line.trim() === open[1]) fence = null;
    } else if (open) {
      fence = open[1];
    } else if ((line.match(/\$\$/g)?.length ?? 0) % 2 === 1) {
      math = !math;
    } else if (!math && at - start >= size && (line.trim() === '' || at - start >= size * 4)) {
      out.push(text.slice(start, at));
      start = at;
    }
    at = end + 1;
  }
  out.push(text.slice(start));
  return out;
}
