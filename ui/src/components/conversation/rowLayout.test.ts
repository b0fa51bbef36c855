import { describe, expect, it } from 'vitest';
import { unitsOf } from '../../lib/rows';
import { GROUP_UNITS } from '../../lib/runs';
import type { MessageRecord } from '../../lib/types';
import { RowHeights } from './rowHeights';
import { RowLayout } from './rowLayout';

const units = unitsOf(
  Array.from({ length: 2 * GROUP_UNITS }, (_, i) => ({ id: `m${i}`, role: i % 2 ? 'assistant' : 'user', content: `第 ${i} 条` }) as MessageRecord),
  new Set(),
);
const all = () => true;

describe('RowLayout', () => {
  it('settles every guess on the first rows measured, then moves only the rows measured', () => {
    const layout = new RowLayout(new RowHeights());
    layout.sync(units);
    const guessed = layout.sums.get(5);
    layout.measure(0, 500);
    layout.measure(1, 500);
    // Guesses now follow what was measured, and are kept.
    const settled = layout.sums.get(5);
    expect(settled).not.toBe(guessed);
    expect([layout.sums.get(0), layout.sums.get(1)]).toEqual([500, 500]);
    layout.measure(2, 40);
    expect([layout.sums.get(2), layout.sums.get(5)]).toEqual([40, settled]);
    expect(layout.sums.top(3)).toBe(1040);
    expect(layout.indexOf('m7')).toBe(7);
  });
  it('gives the same group while nothing in it changed, and a new one when a height in it does', () => {
    const layout = new RowLayout(new RowHeights());
    layout.sync(units);
    layout.measure(0, 100);
    const first = layout.group(0, GROUP_UNITS, all, 'a');
    const second = layout.group(GROUP_UNITS, 2 * GROUP_UNITS, all, 'a');
    expect(layout.group(0, GROUP_UNITS, all, 'a')).toBe(first);
    // Something else it depends on changed.
    expect(layout.group(0, GROUP_UNITS, all, 'b')).not.toBe(first);
    const again = layout.group(0, GROUP_UNITS, all, 'b');
    layout.measure(3, 77);
    const grown = layout.group(0, GROUP_UNITS, all, 'b');
    expect(grown).not.toBe(again);
    expect(grown.height - again.height).toBe(77 - again.runs[0].rows![3].height);
    // The other group is untouched.
    expect(layout.group(GROUP_UNITS, 2 * GROUP_UNITS, all, 'a')).toBe(second);
    // New units start afresh.
    layout.sync([...units]);
    expect(layout.group(GROUP_UNITS, 2 * GROUP_UNITS, all, 'a')).not.toBe(second);
  });
});
