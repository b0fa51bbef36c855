import { describe, expect, it } from 'vitest';
import { appendSlashChoice, applySlashChoice, matchSlashItems, slashTokenAt } from './slash';
import { SLASH_ITEMS, slashItem } from './slashItems';

describe('slashTokenAt', () => {
  it.each([
    ['/wor', 4, { start: 0, query: 'wor' }],
    ['请 /pdf', 6, { start: 2, query: 'pdf' }],
    ['docs/a', 6, null], // after a letter, as in a path
    ['/wor d', 6, null],
    ['a\n/', 3, { start: 2, query: '' }],
  ])('%j at %i', (text, cursor, want) => {
    expect(slashTokenAt(text, cursor)).toEqual(want);
  });
});

describe('matchSlashItems', () => {
  it('has two commands and 28 templates', () => {
    expect(SLASH_ITEMS.filter((i) => i.prompt === undefined).map((i) => i.id)).toEqual(['init', 'compact']);
    expect(SLASH_ITEMS.filter((i) => i.prompt !== undefined)).toHaveLength(28);
  });
  it('lists every item grouped in menu order for an empty query', () => {
    const groups = matchSlashItems(SLASH_ITEMS, '');
    expect(groups.map((g) => g.label)).toEqual(['命令', '通用', 'Markdown', 'Word', 'PPT', 'Excel', 'PDF', 'Web']);
    expect(groups.flatMap((g) => g.matches)).toHaveLength(30);
  });
  it('lists the Word group for "wor", best match first', () => {
    const groups = matchSlashItems(SLASH_ITEMS, 'wor');
    const word = groups.find((g) => g.category === 'word')!;
    expect(word.matches.map((m) => m.item.id)).toHaveLength(5);
    expect(word.matches[0].item.id).toBe('word:create');
    const scores = word.matches.map((m) => m.score);
    expect([...scores].sort((a, b) => b - a)).toEqual(scores);
    expect(groups.every((g) => g.matches.length > 0)).toBe(true);
  });
  it('returns no group for a query that matches nothing', () => {
    expect(matchSlashItems(SLASH_ITEMS, 'qqqzzz')).toEqual([]);
  });
});

describe('applying a choice', () => {
  it('replaces the slash token by a template and selects its first placeholder', () => {
    const edit = applySlashChoice('先看 /rea', 7, slashItem('read')!);
    expect(edit.text).toBe('先看 请阅读 {{文件名}}，概括内容结构；若是表格则总结关键数据，并给改进建议。');
    expect(edit.text.slice(edit.selectionStart, edit.selectionEnd)).toBe('{{文件名}}');
  });
  it('inserts a template at the cursor without a token and ends after it when it has no placeholder', () => {
    const edit = applySlashChoice('ab', 1, slashItem('clarify')!);
    expect(edit.text).toBe('a我想做一份文档但还没想清楚，请先帮我澄清需求和格式。b');
    expect(edit.selectionStart).toBe(edit.text.length - 1);
    expect(edit.selectionEnd).toBe(edit.selectionStart);
  });
  it('writes a command with a blank when it takes a tail, or makes it the whole input', () => {
    expect(applySlashChoice('/in', 3, slashItem('init')!)).toEqual({ text: '/init ', selectionStart: 6, selectionEnd: 6 });
    expect(applySlashChoice('hello', 5, slashItem('compact')!).text).toBe('/compact');
  });
  it('appends from the palette at the end of the input', () => {
    expect(appendSlashChoice('hi', slashItem('compact')!).text).toBe('hi /compact');
    expect(appendSlashChoice('hi\n', slashItem('init')!).text).toBe('hi\n/init ');
    const t = appendSlashChoice('写 /w', slashItem('word:create')!);
    expect(t.text).toBe('写 帮我新建一份 Word 文档，主题是{{主题}}。请先简单澄清再开始制作。');
    expect(t.text.slice(t.selectionStart, t.selectionEnd)).toBe('{{主题}}');
  });
});
