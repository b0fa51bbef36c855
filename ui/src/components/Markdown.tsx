import { memo } from 'react';
import ReactMarkdown from 'react-markdown';
import rehypeHighlight from 'rehype-highlight';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';

const remarkPlugins = [remarkGfm, remarkMath];
const rehypePlugins = [rehypeKatex, rehypeHighlight];

// Parsing and highlighting are the page's dearest work: only a changed text
// is drawn again.
export const Markdown = memo(function Markdown({ text, compact = false }: { text: string; compact?: boolean }) {
  return (
    <div className={compact ? 'md md-compact' : 'md'}>
      <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
