import { describe, expect, it } from 'vitest';
import { fuzzyFilter, fuzzyScore } from './fuzzy';

describe('fuzzyScore', () => {
  it.each([
    // query, text, score, positions
    ['ab', 'xab', 20 + 5 - 0.15, [1, 2]],
    ['ab', 'a/b', 20 + 3 - 0.15, [0, 2]],
    ['AB ', 'a\\b\\ab', 20 + 3 + 3 - 0.3, [0, 2]],
    ['r', 'report/read.md', 10 + 3 + 3 - 0.7, [0]],
  ])('%j in %j', (q, text, score, positions) => {
    const hit = fuzzyScore(q, text)!;
    expect(hit.score).toBeCloseTo(score, 10);
    expect(hit.positions).toEqual(positions);
  });

  it('needs every query character in order and caps the length penalty at 80', () => {
    expect(fuzzyScore('ba', 'ab')).toBeNull();
    expect(fuzzyScore('z', 'z'.padEnd(200, '.'))!.score).toBeCloseTo(10 + 3 - 4, 10);
  });
});

describe('fuzzyFilter', () => {
  const items = ['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta', 'theta', 'iota', 'kappa'];
  it('gives the first eight with score 0 for an empty query', () => {
    const r = fuzzyFilter(items, '  ', (s) => s);
    expect(r.map((x) => x.item)).toEqual(items.slice(0, 8));
    expect(r.every((x) => x.score === 0)).toBe(true);
  });
  it('drops non-matches and sorts by score, keeping input order on ties', () => {
    const r = fuzzyFilter(['xta', 'eta', 'zta', 'ab'], 'ta', (s) => s);
    expect(r.map((x) => x.item)).toEqual(['xta', 'eta', 'zta']);
    expect(fuzzyFilter(['a-t-a', 'zeta'], 'ta', (s) => s).map((x) => x.item)).toEqual(['zeta', 'a-t-a']);
  });
});
