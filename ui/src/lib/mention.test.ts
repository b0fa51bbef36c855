import { describe, expect, it } from 'vitest';
import { backspaceUnit, deleteUnit } from './editing';
import { mentionQueryAt, mentionText, mentionTokenEnd } from './mention';
import { mentionView, type IndexEntry } from './mentionCandidates';
import { slashTokenAt } from './slash';

it('quotes a mention only when the path leaves the mention alphabet', () => {
  expect(['docs/报告.docx', 'a b.txt', 'say"hi".md', 'x(1).pdf'].map(mentionText)).toEqual([
    '@docs/报告.docx',
    '@"a b.txt"',
    '@"say""hi"".md"',
    '@"x(1).pdf"',
  ]);
});

describe('mentionQueryAt', () => {
  it.each([
    ['看 @', { start: 2, query: '' }],
    ['@docs/报', { start: 0, query: 'docs/报' }],
    ['@a.docx修改', null], // prose straight after the file name
    ['@a.docx修', { start: 0, query: 'a.docx修' }],
    ['@a b', null],
    ['@x(1', null],
    ['no at', null],
  ])('%j', (text, want) => {
    expect(mentionQueryAt(text, text.length)).toEqual(want);
  });
});

describe('mention tokens', () => {
  it.each([
    ['@a/b.md rest', 0, 7],
    ['@"a b.md" rest', 0, 9],
    ['@"say""hi"".md"x', 0, 15],
    ['@a.docx修改', 0, 7],
    ['@', 0, null],
  ])('%j ends at %j', (text, at, end) => {
    expect(mentionTokenEnd(text, at)).toBe(end);
  });
});

describe('editing units', () => {
  it('Backspace after a chosen mention and its blank removes both', () => {
    expect(backspaceUnit('看 @docs/a.md ', 13)).toEqual({ text: '看 ', cursor: 2 });
    expect(backspaceUnit('@"a b.md" x', 10)).toEqual({ text: 'x', cursor: 0 });
    expect(backspaceUnit('@a.md x', 7)).toBeNull();
  });
  it('CJK prose after a file name goes one character at a time; right after the extension the mention goes', () => {
    let text = '@a.docx修改';
    expect(backspaceUnit(text, text.length)).toBeNull();
    text = '@a.docx修';
    expect(backspaceUnit(text, text.length)).toBeNull();
    expect(backspaceUnit('@a.docx修改', 7)).toEqual({ text: '修改', cursor: 0 });
  });
  it('a placeholder is deleted whole by Backspace inside or at its end, and by Delete at its start', () => {
    const t = '主题是{{主题}}。';
    expect(backspaceUnit(t, 9)).toEqual({ text: '主题是。', cursor: 3 });
    expect(backspaceUnit(t, 5)).toEqual({ text: '主题是。', cursor: 3 });
    expect(backspaceUnit(t, 3)).toBeNull();
    expect(deleteUnit(t, 3)).toEqual({ text: '主题是。', cursor: 3 });
    expect(deleteUnit(t, 4)).toBeNull();
  });
  it('after a long text the mention, slash token and placeholder at the cursor are found where they are', () => {
    const long = '长文档'.repeat(100_000);
    const at = long.length;
    expect(mentionQueryAt(`${long} @docs/a`, at + 8)).toEqual({ start: at + 1, query: 'docs/a' });
    expect(slashTokenAt(`${long} /pdf`, at + 5)).toEqual({ start: at + 1, query: 'pdf' });
    expect(backspaceUnit(`${long}@a.md `, at + 6)).toEqual({ text: long, cursor: at });
    expect(backspaceUnit(`${long}{{主题}}`, at + 6)).toEqual({ text: long, cursor: at });
    expect(deleteUnit(`${long}{{主题}}`, at)).toEqual({ text: long, cursor: at });
    // An "@" far before the cursor is not a mention being typed.
    expect(mentionQueryAt(`@${'a'.repeat(5000)}`, 5001)).toBeNull();
  });
});

describe('mention candidates', () => {
  const e = (path: string, isDir: boolean, modifiedMs: number): IndexEntry => ({ path, isDir, modifiedMs });
  const index = [
    e('b.md', false, 9),
    e('out', true, 8),
    e('out/report', true, 7),
    e('out/report/index.html', false, 6),
    e('out/a.md', false, 5),
    e('a.md', false, 4),
    e('docs', true, 1),
  ];
  it('lists the root entries for an empty query, folders first, then newest', () => {
    const v = mentionView(index, '');
    expect(v.rows.map((r) => r.name)).toEqual(['out/', 'docs/', 'b.md', 'a.md']);
    expect(v.showHint).toBe(true);
  });
  it('lists a scope folder directly, or says it is empty', () => {
    expect(mentionView(index, 'out/').rows.map((r) => r.name)).toEqual(['report/', 'a.md']);
    expect(mentionView(index, 'out/a').rows.map((r) => r.entry.path)).toEqual(['out/a.md']);
    expect(mentionView(index, 'docs/').empty).toBe('docs/ 下暂无内容');
  });
  it('groups a search by parent folder, root first', () => {
    const v = mentionView(index, 'a.md');
    expect(v.groups.map((g) => g.title)).toEqual(['根目录', 'out/']);
    expect(v.rows.map((r) => r.entry.path)).toEqual(['a.md', 'out/a.md']);
    expect(v.rows[0].positions).toEqual([0, 1, 2, 3]);
    expect(mentionView(index, 'zzz').empty).toBe('无匹配文件');
  });
});
