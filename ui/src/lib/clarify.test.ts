import { describe, expect, it } from 'vitest';
import { boldSpans, isAnswerValid, normalizeBrief, normalizeQuestion, type ClarifyQuestion } from './clarify';

const q = (extra: Record<string, unknown>) =>
  normalizeQuestion({ id: 'q', kind: 'single', prompt: 'P', options: [{ id: 'a', label: 'A' }], ...extra }) as ClarifyQuestion;

describe('clarification answers', () => {
  it.each([
    ['multi 2..3: two options', { kind: 'multi', min_selections: 2, max_selections: 3 }, ['a', 'b'], '', true],
    ['multi 2..3: one option and text', { kind: 'multi', min_selections: 2, max_selections: 3 }, ['a'], 'x', true],
    ['multi 2..3: three options and text', { kind: 'multi', min_selections: 2, max_selections: 3 }, ['a', 'b', 'c'], 'x', false],
    ['multi without max', { kind: 'multi' }, ['a', 'b', 'c', 'd'], '', true],
    ['single: option and text', {}, ['a'], 'x', true],
    ['single: only text', {}, [], 'x', true],
    ['single: nothing', {}, [], '  ', false],
    ['unknown kind acts as single', { kind: 'whatever' }, ['a', 'b'], '', false],
    ['text: blanks only', { kind: 'text' }, [], '   ', false],
    ['text: typed', { kind: 'text' }, [], 'ok', true],
    ['confirm_brief: confirmed', { kind: 'confirm_brief' }, ['confirm'], '', true],
    ['confirm_agents_md: nothing', { kind: 'confirm_agents_md' }, [], '', false],
  ])('%s', (_n, extra, selected, custom, valid) => {
    expect(isAnswerValid(q(extra), selected, custom)).toBe(valid);
  });

  it('shows only questions with id, kind and prompt; allow_custom defaults on', () => {
    expect(normalizeQuestion({ id: 'q', kind: 'single', prompt: '' })).toBeNull();
    expect(normalizeQuestion({ id: 'q', prompt: 'P' })).toBeNull();
    expect(q({}).allow_custom).toBe(true);
    expect(q({ allow_custom: false }).allow_custom).toBe(false);
  });
});

describe('brief normalisation', () => {
  it('unwraps one wrapper entry holding an object', () => {
    expect(normalizeBrief({ 创作简报: { 主题: '年报', 页数: 12 } })).toEqual([
      ['主题', '年报'],
      ['页数', '12'],
    ]);
    expect(normalizeBrief({ ' Summary ': { a: 'x' } })).toEqual([['a', 'x']]);
    expect(normalizeBrief({ brief: ['x'] })).toEqual([['brief', 'x']]);
  });

  it('writes lists, objects and empties as text', () => {
    expect(normalizeBrief({ 列表: ['A', '', 'B'], 空: null, 对象: { k: 'v', e: '' }, 全空: { e: '' }, 真: true })).toEqual([
      ['列表', 'A、B'],
      ['对象', 'k：v'],
      ['全空', '{\n  "e": ""\n}'],
      ['真', 'true'],
    ]);
    expect(normalizeBrief({ a: '', b: null })).toBeNull();
  });

  it('marks up only double-asterisk spans in option labels', () => {
    expect(boldSpans('选 **A** 或 *B*')).toEqual([
      { text: '选 ', bold: false },
      { text: 'A', bold: true },
      { text: ' 或 *B*', bold: false },
    ]);
  });
});
