import { memo, type ReactElement } from 'react';
import ReactMarkdown from 'react-markdown';
import rehypeHighlight from 'rehype-highlight';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';

// One highlighter for every text: the plugin otherwise registers and
// compiles all its languages again for each message drawn.
let highlight: ReturnType<typeof rehypeHighlight> | undefined;
const sharedHighlight = () => (highlight ??= rehypeHighlight());
const remarkPlugins = [remarkGfm, remarkMath];
const rehypePlugins = [rehypeKatex, sharedHighlight];

// What stored texts came out as, newest use last: a long conversation draws
// only the messages near the view, and one scrolled back into it is not
// parsed and highlighted again.
const drawnTexts = new Map<string, ReactElement>();
const KEPT_CHARS = 4_000_000;
let keptChars = 0;

function kept(text: string): ReactElement {
  const hit = drawnTexts.get(text);
  if (hit) {
    drawnTexts.delete(text);
    drawnTexts.set(text, hit);
    return hit;
  }
  // The synchronous renderer is a plain function of its options.
  const out = ReactMarkdown({ remarkPlugins, rehypePlugins, children: text }) as ReactElement;
  drawnTexts.set(text, out);
  keptChars += text.length;
  for (const [old] of drawnTexts) {
    if (keptChars <= KEPT_CHARS || old === text) break;
    drawnTexts.delete(old);
    keptChars -= old.length;
  }
  return out;
}

export const isKept = (text: string) => drawnTexts.has(text);
// Parses a stored text ahead of its drawing.
export const prepareMarkdown = (text: string) => void kept(text);

// Parsing and highlighting are the page's dearest work: only a changed text
// is drawn again. `keep` is for stored texts, not for one still streaming.
export const Markdown = memo(function Markdown({ text, compact = false, keep = false }: { text: string; compact?: boolean; keep?: boolean }) {
  return (
    <div className={compact ? 'md md-compact' : 'md'}>
      {keep ? (
        kept(text)
      ) : (
        <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins}>
          {text}
        </ReactMarkdown>
      )}
    </div>
  );
});
