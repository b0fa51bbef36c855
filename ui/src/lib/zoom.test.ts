import { expect, it } from 'vitest';
import { normalizeScale, scalePercent } from './zoom';

it('normalises the zoom factor', () => {
  const cases: [unknown, number][] = [
    [1.3, 1.4],
    ['1.3', 1.4],
    ['abc', 1],
    ['', 1],
    [null, 1],
    [Infinity, 1],
    [5, 2],
    [0.2, 1],
    [1.5, 1.6],
    ['1.8', 1.8],
  ];
  expect(cases.map(([v]) => normalizeScale(v))).toEqual(cases.map(([, want]) => want));
  expect(scalePercent(1.4)).toBe('140%');
});
