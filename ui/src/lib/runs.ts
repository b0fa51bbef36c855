// Rows away from the view go in runs of at most FAR_RUN units, each run laid
// out and painted only while near the view; a run holds its rows' text once
// its block is filled (near the view at once, the others when the page is
// idle), and until then only its height.
import type { Unit } from './rows';

export const FAR_RUN = 32;

export interface Range {
  start: number;
  end: number; // exclusive
}

export interface FarSlot {
  kind: 'run';
  key: string;
  block: number;
  height: number;
  // null while its block is not filled
  rows: { u: Unit; height: number }[] | null;
}
export interface FullSlot {
  kind: 'full';
  u: Unit;
  i: number;
}
export type Slot = FarSlot | FullSlot;

// Where each unit's row stands: its child of the content, and its place in
// that run of far rows (-1: the child itself).
export interface Placed {
  child: Int32Array;
  inRun: Int32Array;
}

export interface Plan extends Placed {
  slots: Slot[];
  full: Map<string, { u: Unit; i: number }>;
}

// The blocks laid out with the rows drawn in full: one block either side.
export const nearBlocks = ({ start, end }: Range): Range => ({ start: Math.floor(start / FAR_RUN) - 1, end: Math.floor(end / FAR_RUN) + 2 });

export function planRows(
  units: readonly Unit[],
  drawnFull: (i: number) => boolean,
  heightOf: (u: Unit) => number,
  filled: (block: number) => boolean,
): Plan {
  const slots: Slot[] = [];
  const full = new Map<string, { u: Unit; i: number }>();
  const child = new Int32Array(units.length);
  const inRun = new Int32Array(units.length);
  let run: FarSlot | null = null;
  let runEnd = -1;
  units.forEach((u, i) => {
    if (drawnFull(i)) {
      run = null;
      full.set(u.key, { u, i });
      child[i] = slots.length;
      inRun[i] = -1;
      slots.push({ kind: 'full', u, i });
      return;
    }
    const block = Math.floor(i / FAR_RUN);
    if (!run || run.block !== block || runEnd !== i) {
      run = { kind: 'run', key: `run:${u.key}`, block, height: 0, rows: filled(block) ? [] : null };
      slots.push(run);
    }
    const height = heightOf(u);
    child[i] = slots.length - 1;
    inRun[i] = run.rows ? run.rows.length : 0;
    run.rows?.push({ u, height });
    run.height += height;
    runEnd = i + 1;
  });
  return { slots, full, child, inRun };
}
