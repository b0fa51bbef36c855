import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import { describe, expect, it } from 'vitest';
import { linkDefinitions, markdownPieces } from './pieces';

const para = (n: number) => `第 ${n} 段：${'内容'.repeat(20)}`;
const html = (text: string) =>
  renderToStaticMarkup(createElement(ReactMarkdown, { remarkPlugins: [remarkGfm, remarkMath] }, text)).replace(/>\s+</g, '><');
// The pieces rendered one by one, each with the text's definitions.
const piecewise = (text: string, size: number) => {
  const defs = linkDefinitions(text);
  return markdownPieces(text, size)
    .map((p) => html(defs === '' ? p : `${p}\n\n${defs}`))
    .join('');
};

describe('markdownPieces', () => {
  const paras = Array.from({ length: 12 }, (_, i) => para(i)).join('\n\n');
  // Each case is long enough for several pieces of 100 characters.
  it.each([
    ['paragraphs', paras, true],
    ['a fence in a list item, blank lines in its code', `${para(1)}\n\n- 第一项：\n\n    \`\`\`python\n    x = 1\n\n\n    y = 2${'\n\n    z = 3'.repeat(20)}\n    \`\`\`\n\n- 第二项\n\n${para(2)}`, false],
    ['list items with continuation paragraphs', Array.from({ length: 8 }, (_, i) => `${i + 1}. ${para(i)}\n\n   续段 ${i}：${'补充'.repeat(20)}`).join('\n\n'), false],
    ['a loose list', Array.from({ length: 10 }, (_, i) => `- ${para(i)}`).join('\n\n'), false],
    ['indented code with blank lines', `${para(1)}\n\n${Array.from({ length: 12 }, (_, i) => `    line ${i} ${'x'.repeat(30)}`).join('\n\n')}\n\n${para(2)}`, false],
    ['a reference link defined at the end', `见[报告][r1]。\n\n${paras}\n\n最后见[附录][r2]。\n\n[r1]: https://example.com/a "报告"\n[r2]: https://example.com/b`, true],
    ['a footnote', `正文[^1]。\n\n${paras}\n\n[^1]: 注释。`, false],
    ['fenced code and display math at the top level', `${para(1)}\n\n\`\`\`js\n${'a();\n\n'.repeat(30)}\`\`\`\n\n$$\n${'x + y \\\\\n\n'.repeat(20)}$$\n\n${paras}`, true],
  ])('%s renders in pieces as the whole does', (_, text, cut) => {
    const pieces = markdownPieces(text, 100);
    expect(pieces.join('')).toBe(text);
    expect(piecewise(text, 100)).toBe(html(text));
    if (cut) expect(pieces.length).toBeGreaterThan(2);
  });

  it('keeps a short text whole', () => expect(markdownPieces('短文')).toEqual(['短文']));

  it('cuts a stretch with no blank line at a line end, and keeps the cuts a longer text had', () => {
    const lines = Array.from({ length: 2000 }, (_, i) => `第${i}行：粘贴进来的长文档。`).join('\n');
    const pieces = markdownPieces(lines, 1000);
    expect(pieces.length).toBeGreaterThan(3);
    expect(pieces.join('')).toBe(lines);
    const grown = markdownPieces(`${lines}\n更多的字`, 1000);
    expect(grown.slice(0, -1)).toEqual(pieces.slice(0, -1));
  });
});

describe('linkDefinitions', () => {
  it.each([
    ['none', '正文 [a](https://x)', ''],
    ['at the end', '见[a][1]\n\n[1]: https://x\n  [B]: <https://y> "t"', '[1]: https://x\n[B]: <https://y> "t"'],
    ['not inside code, not footnotes', '```\n[1]: https://x\n```\n[^1]: 注\n[2]: https://z', '[2]: https://z'],
  ])('%s', (_, text, want) => expect(linkDefinitions(text)).toBe(want));
});
