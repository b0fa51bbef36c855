// Rows away from the view go in runs of at most FAR_RUN units, and runs in
// groups of at most FAR_GROUP runs; each group and each run is laid out
// and painted only while near the view, so the browser looks at a few
// groups, not at every run, as the view moves. A run holds its rows' text
// once its block is filled (near the view at once, the others when the page
// is idle), and until then only its height.
import type { Unit } from './rows';

export const FAR_RUN = 32;
export const FAR_GROUP = 16;
export const GROUP_UNITS = FAR_RUN * FAR_GROUP;

export interface Range {
  start: number;
  end: number; // exclusive
}

export interface FarRun {
  key: string;
  block: number;
  start: number;
  end: number;
  height: number;
  // null while its block is not filled
  rows: { u: Unit; height: number }[] | null;
}
export interface GroupSlot {
  kind: 'group';
  key: string;
  start: number;
  end: number;
  height: number;
  runs: FarRun[];
}
export interface FullSlot {
  kind: 'full';
  u: Unit;
  i: number;
}
export type Slot = GroupSlot | FullSlot;

export interface Plan {
  slots: Slot[];
  // The first unit of each slot, to find a unit's slot by.
  starts: Int32Array;
  full: Map<string, { u: Unit; i: number }>;
}

// The blocks laid out with the rows drawn in full: one block either side.
export const nearBlocks = ({ start, end }: Range): Range => ({ start: Math.floor(start / FAR_RUN) - 1, end: Math.floor(end / FAR_RUN) + 2 });

// The far units start..end (within one group) as their runs.
export function farGroup(units: readonly Unit[], start: number, end: number, heightOf: (i: number) => number, filled: (block: number) => boolean): GroupSlot {
  const runs: FarRun[] = [];
  let height = 0;
  for (let from = start; from < end; ) {
    const block = Math.floor(from / FAR_RUN);
    const to = Math.min(end, (block + 1) * FAR_RUN);
    const rows: FarRun['rows'] = filled(block) ? [] : null;
    let h = 0;
    for (let i = from; i < to; i += 1) {
      const rh = heightOf(i);
      rows?.push({ u: units[i], height: rh });
      h += rh;
    }
    runs.push({ key: `run:${units[from].key}`, block, start: from, end: to, height: h, rows });
    height += h;
    from = to;
  }
  return { kind: 'group', key: `group:${units[start].key}`, start, end, height, runs };
}

// The slots of `count` units: those at `fullAt` (ascending) drawn in full,
// the others in groups that `groupOf(start, end)` gives (a group never
// spans two of GROUP_UNITS), so a drawing costs the rows in full and the
// groups, not every unit.
export function planRows(units: readonly Unit[], fullAt: readonly number[], groupOf: (start: number, end: number) => GroupSlot): Plan {
  const slots: Slot[] = [];
  const starts: number[] = [];
  const full = new Map<string, { u: Unit; i: number }>();
  const far = (from: number, to: number) => {
    for (let a = from; a < to; ) {
      const b = Math.min(to, (Math.floor(a / GROUP_UNITS) + 1) * GROUP_UNITS);
      starts.push(a);
      slots.push(groupOf(a, b));
      a = b;
    }
  };
  let at = 0;
  for (const i of fullAt) {
    if (i < at || i >= units.length) continue;
    far(at, i);
    starts.push(i);
    slots.push({ kind: 'full', u: units[i], i });
    full.set(units[i].key, { u: units[i], i });
    at = i + 1;
  }
  far(at, units.length);
  return { slots, starts: Int32Array.from(starts), full };
}

// Where unit i stands: its slot (a child of the content), and within a
// group its run and its row in that run (-1 for a row drawn in full).
export function placeOf(plan: Plan, i: number): { slot: number; run: number; row: number } | null {
  const { starts, slots } = plan;
  let lo = 0;
  let hi = starts.length - 1;
  if (hi < 0 || i < 0) return null;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= i) lo = mid;
    else hi = mid - 1;
  }
  const slot = slots[lo];
  if (slot.kind === 'full') return slot.i === i ? { slot: lo, run: -1, row: -1 } : null;
  if (i >= slot.end) return null;
  const run = slot.runs.findIndex((r) => i < r.end);
  return { slot: lo, run, row: i - slot.runs[run].start };
}
