import { describe, expect, it } from 'vitest';
import { unitsOf } from './rows';
import { FAR_RUN, GROUP_UNITS, farGroup, nearBlocks, placeOf, planRows } from './runs';
import type { MessageRecord } from './types';

const units = unitsOf(
  Array.from({ length: 2 * GROUP_UNITS + 3 * FAR_RUN }, (_, i) => ({ id: `m${i}`, role: i % 2 ? 'assistant' : 'user', content: `第 ${i} 条` }) as MessageRecord),
  new Set(),
);
const n = units.length;
const group = (filled: (b: number) => boolean) => (start: number, end: number) => farGroup(units, start, end, () => 10, filled);
// A group as "start-end: rows of each run (- when not filled)".
const shape = (plan: ReturnType<typeof planRows>) =>
  plan.slots.map((s) => (s.kind === 'full' ? `full ${s.i}` : `${s.start}-${s.end}: ${s.runs.map((r) => (r.rows === null ? '-' : r.rows.length)).join(' ')}`));
const runsOf = (rows: number, per = FAR_RUN) => Array.from({ length: rows / per }, () => per).join(' ');

describe('planRows', () => {
  it.each([
    ['all far: a group per GROUP_UNITS units, a run per block', [], () => true, [`0-${GROUP_UNITS}: ${runsOf(GROUP_UNITS)}`, `${GROUP_UNITS}-${2 * GROUP_UNITS}: ${runsOf(GROUP_UNITS)}`, `${2 * GROUP_UNITS}-${n}: ${runsOf(3 * FAR_RUN)}`]],
    [
      'rows drawn in full split their group and run',
      [1, 2, GROUP_UNITS + 40],
      () => true,
      ['0-1: 1', 'full 1', 'full 2', `3-${GROUP_UNITS}: ${FAR_RUN - 3} ${runsOf(GROUP_UNITS - FAR_RUN)}`, `${GROUP_UNITS}-${GROUP_UNITS + 40}: ${FAR_RUN} 8`, `full ${GROUP_UNITS + 40}`, `${GROUP_UNITS + 41}-${2 * GROUP_UNITS}: ${FAR_RUN - 9} ${runsOf(GROUP_UNITS - 2 * FAR_RUN)}`, `${2 * GROUP_UNITS}-${n}: ${runsOf(3 * FAR_RUN)}`],
    ],
    ['a block not filled keeps its height only', Array.from({ length: FAR_RUN }, (_, k) => n - FAR_RUN + k), (b: number) => b !== 1, [`0-${GROUP_UNITS}: ${FAR_RUN} - ${runsOf(GROUP_UNITS - 2 * FAR_RUN)}`, `${GROUP_UNITS}-${2 * GROUP_UNITS}: ${runsOf(GROUP_UNITS)}`, `${2 * GROUP_UNITS}-${n - FAR_RUN}: ${runsOf(2 * FAR_RUN)}`, ...Array.from({ length: FAR_RUN }, (_, k) => `full ${n - FAR_RUN + k}`)]],
  ])('%s', (_, fullAt, filled, want) => {
    const plan = planRows(units, fullAt, group(filled));
    expect(shape(plan)).toEqual(want);
    // Every unit is found where the plan says, and each group's height is its rows'.
    units.forEach((u, i) => {
      const at = placeOf(plan, i)!;
      const slot = plan.slots[at.slot];
      if (slot.kind === 'full') expect([slot.u.key, at.run]).toEqual([u.key, -1]);
      else {
        const run = slot.runs[at.run];
        expect(run.start + at.row).toBe(i);
        if (run.rows) expect(run.rows[at.row].u.key).toBe(u.key);
      }
    });
    for (const s of plan.slots) if (s.kind === 'group') expect(s.height).toBe((s.end - s.start) * 10);
    expect([...plan.full.keys()]).toEqual(fullAt.map((i) => units[i].key));
  });
  it('asks for no group when every row is drawn in full, and places nothing outside the units', () => {
    const few = units.slice(0, 3);
    const plan = planRows(few, [0, 1, 2], () => {
      throw new Error('no group wanted');
    });
    expect(shape(plan)).toEqual(['full 0', 'full 1', 'full 2']);
    expect([placeOf(plan, -1), placeOf(plan, 3), placeOf(planRows([], [], group(() => true)), 0)]).toEqual([null, null, null]);
  });
  it.each([
    [{ start: 0, end: 10 }, { start: -1, end: 2 }],
    [{ start: FAR_RUN * 2 + 5, end: FAR_RUN * 3 }, { start: 1, end: 5 }],
  ])('blocks near %j are %j', (range, want) => expect(nearBlocks(range)).toEqual(want));
});
