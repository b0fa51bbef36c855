import { describe, expect, it } from 'vitest';
import { mergeChangedPaths, sameIndex, type IndexEntry } from './fileIndex';

const e = (path: string, isDir: boolean, modifiedMs: number): IndexEntry => ({ path, isDir, modifiedMs });

describe('mergeChangedPaths', () => {
  it('adds a new file with its missing folders, newest first', () => {
    const merged = mergeChangedPaths([e('README.md', false, 5)], ['out\\report\\index.html '], 100);
    expect(merged).toEqual([e('out', true, 100), e('out/report', true, 100), e('out/report/index.html', false, 100), e('README.md', false, 5)]);
  });
  it('skips unpacked document folders in any letter case, and blanks', () => {
    expect(mergeChangedPaths([], ['doc_unpacked/word/document.xml', 'x/UnPacked/a.xml', '  '], 1)).toBeNull();
    expect(mergeChangedPaths([], ['a_unpacked', 'b.md'], 1)?.map((x) => x.path)).toEqual(['b.md']);
  });
  it('keeps an old time, and turns into folders what has entries below', () => {
    const merged = mergeChangedPaths([e('a', false, 3), e('keep.md', false, 7)], ['a/b.md', 'keep.md', 'c/', 'd', 'd/e.txt'], 50)!;
    const byPath = Object.fromEntries(merged.map((x) => [x.path, x]));
    expect(byPath.a).toEqual(e('a', true, 3));
    expect(byPath['keep.md']).toEqual(e('keep.md', false, 7));
    expect(byPath.c).toEqual(e('c', true, 50));
    expect(byPath.d.isDir).toBe(true);
  });
});

it('sameIndex compares path, folder flag and time position by position', () => {
  const a = [e('x', false, 1), e('y', true, 2)];
  expect(sameIndex(a, [e('x', false, 1), e('y', true, 2)])).toBe(true);
  expect(sameIndex(a, [e('x', false, 1), e('y', true, 3)])).toBe(false);
  expect(sameIndex(a, [e('y', true, 2), e('x', false, 1)])).toBe(false);
});
