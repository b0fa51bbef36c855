import { describe, expect, it } from 'vitest';
import { markdownPieces } from './pieces';

describe('markdownPieces', () => {
  const para = (n: number) => `第 ${n} 段：${'内容'.repeat(20)}`;
  it('keeps a short text whole and gives every text back joined', () => {
    expect(markdownPieces('短文')).toEqual(['短文']);
    const long = Array.from({ length: 200 }, (_, i) => para(i)).join('\n\n');
    const pieces = markdownPieces(long, 1000);
    expect(pieces.length).toBeGreaterThan(5);
    expect(pieces.join('')).toBe(long);
    expect(pieces.slice(1).every((p) => p.startsWith('\n'))).toBe(true);
  });
  it('never cuts inside fenced code or display math', () => {
    const code = '```python\n' + 'x = 1\n\n'.repeat(300) + '```';
    const math = '$$\n' + 'a + b \\\\\n\n'.repeat(300) + '$$';
    for (const block of [code, math]) {
      const text = `${para(1)}\n\n${block}\n\n${para(2)}`;
      const pieces = markdownPieces(text, 200);
      expect(pieces.join('')).toBe(text);
      expect(pieces.some((p) => p.includes(block))).toBe(true);
    }
  });
  it('cuts a stretch with no blank line at a line end, and keeps the cuts a longer text had', () => {
    const lines = Array.from({ length: 2000 }, (_, i) => `第${i}行：粘贴进来的长文档。`).join('\n');
    const pieces = markdownPieces(lines, 1000);
    expect(pieces.length).toBeGreaterThan(3);
    expect(pieces.join('')).toBe(lines);
    const grown = markdownPieces(`${lines}\n更多的字`, 1000);
    expect(grown.slice(0, -1)).toEqual(pieces.slice(0, -1));
  });
});
