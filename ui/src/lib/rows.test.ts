import { describe, expect, it } from 'vitest';
import { FOLD_FROM, FOLD_SHOWN, ROW_BASE_PX, guessHeight, rowAt, rowTops, unitsOf } from './rows';
import { PIECE_CHARS } from './pieces';
import type { MessageRecord } from './types';

const msg = (id: string, role: string, content: string) =>
  ({ id, session_id: 's', role, content, reasoning_content: null, tool_call_id: null, seq: 1, created_at: '' }) as MessageRecord;
const long = (n: number) => {
  let text = '';
  for (let i = 0; text.length < n; i += 1) text += `第${i}段：${'长'.repeat(30)}\n\n`;
  return text;
};

describe('unitsOf', () => {
  const pasted = long(FOLD_FROM + 100);
  const answer = long(3 * PIECE_CHARS);
  it.each([
    ['a short message is one unit', [msg('a', 'user', '你好')], [], ['a'], [false]],
    ['a long pasted text is one folded unit', [msg('p', 'user', pasted)], [], ['p'], [true]],
    ['unfolded, it is cut in pieces', [msg('p', 'user', pasted)], ['p'], ['p', 'p#1', 'p#2'], [false, false, false]],
    ['a long answer is never folded', [msg('r', 'assistant', answer)], [], ['r', 'r#1', 'r#2'], [false, false, false]],
  ])('%s', (_, messages, unfolded, keys, folded) => {
    const units = unitsOf(messages, new Set(unfolded));
    expect(units.map((u) => u.key)).toEqual(keys);
    expect(units.map((u) => u.folded)).toEqual(folded);
    expect(units.map((u) => u.last)).toEqual(keys.map((_k, i) => i === keys.length - 1));
    expect(units.map((u) => u.text).join('')).toBe(messages[0].content);
  });
});

describe('rowTops and rowAt', () => {
  const units = unitsOf([msg('a', 'user', 'x'), msg('b', 'assistant', 'y'), msg('c', 'user', 'z')], new Set());
  const heights: Record<string, number> = { a: 100, b: 50, c: 200 };
  const pos = rowTops(units, (u) => heights[u.key]);
  it('adds the heights up', () => expect([...pos]).toEqual([0, 100, 150, 350]));
  it.each([
    [-50, 0],
    [0, 0],
    [99.5, 0],
    [100, 1],
    [149, 1],
    [150, 2],
    [349, 2],
    [350, 2],
    [10_000, 2],
  ])('at %d px stands row %d', (y, row) => expect(rowAt(pos, y)).toBe(row));
  it('an empty list answers its first row', () => expect(rowAt(rowTops([], () => 0), 10)).toBe(0));
});

describe('guessHeight', () => {
  const [u] = unitsOf([msg('a', 'user', '字'.repeat(1000))], new Set());
  const [folded] = unitsOf([msg('p', 'user', '字'.repeat(FOLD_FROM))], new Set());
  it.each([
    ['nothing measured: half a pixel a character', u, { px: 0, chars: 0, count: 0 }, ROW_BASE_PX + 500],
    ['learnt from the rows measured', u, { px: 2 * ROW_BASE_PX + 400, chars: 200, count: 2 }, ROW_BASE_PX + 2000],
    ['a folded row counts the beginning it shows', folded, { px: 0, chars: 0, count: 0 }, ROW_BASE_PX + FOLD_SHOWN / 2],
  ])('%s', (_, unit, measured, want) => expect(guessHeight(unit, measured)).toBe(want));
});
