import { describe, expect, it } from 'vitest';
import { unitsOf } from './rows';
import { FAR_RUN, nearBlocks, planRows } from './runs';
import type { MessageRecord } from './types';

const units = unitsOf(
  Array.from({ length: 3 * FAR_RUN }, (_, i) => ({ id: `m${i}`, role: i % 2 ? 'assistant' : 'user', content: `第 ${i} 条` }) as MessageRecord),
  new Set(),
);
const shape = (plan: ReturnType<typeof planRows>) =>
  plan.slots.map((s) => (s.kind === 'full' ? `full ${s.i}` : `run ${s.key} ${s.rows === null ? 'empty' : s.rows.length} ${s.height}`));

describe('planRows', () => {
  it.each([
    ['all far, all filled: a run per block', () => false, () => true, [`run run:m0 ${FAR_RUN} ${FAR_RUN * 10}`, `run run:m${FAR_RUN} ${FAR_RUN} ${FAR_RUN * 10}`, `run run:m${2 * FAR_RUN} ${FAR_RUN} ${FAR_RUN * 10}`]],
    ['rows drawn in full split the runs', (i: number) => i === 1 || i === 2, () => true, ['run run:m0 1 10', 'full 1', 'full 2', `run run:m3 ${FAR_RUN - 3} ${(FAR_RUN - 3) * 10}`, `run run:m${FAR_RUN} ${FAR_RUN} ${FAR_RUN * 10}`, `run run:m${2 * FAR_RUN} ${FAR_RUN} ${FAR_RUN * 10}`]],
    ['a block not filled keeps its height only', (i: number) => i >= 2 * FAR_RUN, (b: number) => b === 0, [`run run:m0 ${FAR_RUN} ${FAR_RUN * 10}`, `run run:m${FAR_RUN} empty ${FAR_RUN * 10}`, ...Array.from({ length: FAR_RUN }, (_, k) => `full ${2 * FAR_RUN + k}`)]],
  ])('%s', (_, drawnFull, filled, want) => {
    const plan = planRows(units, drawnFull, () => 10, filled);
    expect(shape(plan)).toEqual(want);
    // Every unit is found where the plan says.
    units.forEach((u, i) => {
      const slot = plan.slots[plan.child[i]];
      if (slot.kind === 'full') expect([slot.u.key, plan.inRun[i]]).toEqual([u.key, -1]);
      else if (slot.rows) expect(slot.rows[plan.inRun[i]].u.key).toBe(u.key);
    });
    expect([...plan.full.keys()]).toEqual(units.filter((_u, i) => drawnFull(i)).map((u) => u.key));
  });
  it.each([
    [{ start: 0, end: 10 }, { start: -1, end: 2 }],
    [{ start: FAR_RUN * 2 + 5, end: FAR_RUN * 3 }, { start: 1, end: 5 }],
  ])('blocks near %j are %j', (range, want) => expect(nearBlocks(range)).toEqual(want));
});
