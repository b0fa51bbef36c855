import { describe, expect, it } from 'vitest';
import { PrefixSums } from './prefixSums';
import { rowAt } from './rows';

// The plain running sums, to compare against.
const tops = (hs: number[]) => {
  const pos = new Float64Array(hs.length + 1);
  hs.forEach((h, i) => (pos[i + 1] = pos[i] + h));
  return pos;
};

describe('PrefixSums', () => {
  it('answers tops and rows as the running sums do, before and after heights change', () => {
    // Lengths around powers of two, zero heights among them.
    for (const n of [1, 2, 3, 7, 8, 9, 100]) {
      const hs = Array.from({ length: n }, (_, i) => (i % 5 === 3 ? 0 : 10 + ((i * 37) % 90)));
      const sums = new PrefixSums(hs);
      const check = () => {
        const pos = tops(hs);
        for (let i = 0; i <= n; i += 1) expect(sums.top(i)).toBe(pos[i]);
        for (const y of [-5, 0, 1, pos[n] / 3, pos[n] / 2, pos[n] - 1, pos[n], pos[n] + 50, ...pos]) expect(sums.at(y)).toBe(rowAt(pos, y));
      };
      check();
      for (const i of [0, n - 1, Math.floor(n / 2)]) {
        hs[i] = 123;
        sums.set(i, 123);
      }
      check();
      expect(sums.total()).toBe(hs.reduce((a, b) => a + b, 0));
    }
  });
  it('an empty list answers its first row and no height', () => {
    const sums = new PrefixSums([]);
    expect([sums.at(10), sums.total(), sums.length]).toEqual([0, 0, 0]);
  });
});
