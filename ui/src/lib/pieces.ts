// A long Markdown text cut into pieces that render, each on its own, as the
// whole does: cuts fall on blank lines outside fenced code and display math,
// never before a line that continues a block (indented, or a list item
// that would join the list above), and on a line end when a stretch has no
// blank line for long. The pieces joined give the text back. Cuts depend
// only on what comes before them, so a text that grows keeps the pieces it
// had. Link reference definitions hold for the whole text: linkDefinitions
// gives them, for each piece to be rendered with.
export const PIECE_CHARS = 8_000;

// A fence at any indentation: inside a list item it is indented further.
const FENCE = /^\s*(`{3,}|~{3,})/;
const CONTINUES = /^(\s|[-+*]\s|\d{1,9}[.)]\s)/;
const DEFINITION = /^ {0,3}\[([^\]\n]+)\]:[ \t]*\S/;

// Footnotes gather at the end of what is rendered, so a text with any is
// rendered whole.
const FOOTNOTE = /^ {0,3}\[\^[^\]\n]+\]:/m;

export function markdownPieces(text: string, size = PIECE_CHARS): string[] {
  if (text.length <= size || FOOTNOTE.test(text)) return [text];
  const out: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let math = false;
  let blank = false;
  // Where the stretch with no blank line began.
  let stretch = 0;
  for (let at = 0; at < text.length; ) {
    const nl = text.indexOf('\n', at);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(at, end);
    const open = FENCE.exec(line);
    const wasBlank = blank;
    blank = false;
    if (fence !== null) {
      if (open && open[1][0] === fence[0] && open[1].length >= fence.length && line.trim() === open[1]) fence = null;
    } else if (open) {
      fence = open[1];
    } else if ((line.match(/\$\$/g)?.length ?? 0) % 2 === 1) {
      math = !math;
    } else if (!math && line.trim() === '') {
      blank = true;
      stretch = end + 1;
    } else if (!math && at - start >= size && ((wasBlank && !CONTINUES.test(line)) || at - Math.max(start, stretch) >= size * 4)) {
      // `at` begins a block of its own after a blank line (or a stretch too
      // long without one ends at this line).
      out.push(text.slice(start, at));
      start = at;
    }
    at = end + 1;
  }
  out.push(text.slice(start));
  return out;
}

// The link reference definitions of a text outside its fenced code, one a
// line, to render each of its pieces with ('' when there are none).
export function linkDefinitions(text: string): string {
  if (!text.includes(']:')) return '';
  const found: string[] = [];
  let fence: string | null = null;
  for (const line of text.split('\n')) {
    const open = FENCE.exec(line);
    if (fence !== null) {
      if (open && open[1][0] === fence[0] && open[1].length >= fence.length && line.trim() === open[1]) fence = null;
    } else if (open) fence = open[1];
    else if (DEFINITION.test(line) && !line.trimStart().startsWith('[^')) found.push(line.trim());
  }
  return found.join('\n');
}
