// The rows of the conversation being drawn: their heights as prefix sums,
// the index of each key, and the groups of far rows made so far, reused
// while nothing in them changed. Brought up to date in O(n) only when the
// units change (or the first rows are measured, which settles every
// guess); scrolling and measuring cost O(log n) a row.
import { PrefixSums } from '../../lib/prefixSums';
import type { Unit } from '../../lib/rows';
import { GROUP_UNITS, type GroupSlot, farGroup } from '../../lib/runs';
import type { RowHeights } from './rowHeights';

// Past this many groups made, those kept are let go.
const KEPT_GROUPS = 64;

export class RowLayout {
  private units: readonly Unit[] = [];
  private guessedFrom = false;
  private built = new PrefixSums([]);
  private index = new Map<string, number>();
  // Bumped for a group of GROUP_UNITS units when a height in it changes.
  private versions = new Uint32Array(0);
  private groups = new Map<string, { sig: string; slot: GroupSlot }>();

  constructor(private readonly heights: RowHeights) {}

  sync(units: readonly Unit[]): void {
    if (units === this.units && this.guessedFrom === this.heights.measuredAny) return;
    this.units = units;
    this.guessedFrom = this.heights.measuredAny;
    this.built = new PrefixSums(Float64Array.from(units, this.heights.heightOf));
    this.index = new Map(units.map((u, i) => [u.key, i]));
    this.versions = new Uint32Array(Math.ceil(units.length / GROUP_UNITS));
    this.groups.clear();
  }

  get sums(): PrefixSums {
    this.sync(this.units);
    return this.built;
  }

  indexOf(key: string): number {
    return this.index.get(key) ?? -1;
  }

  // Row i, drawn in full, has height h now.
  measure(i: number, h: number): void {
    const u = this.units[i];
    if (!u) return;
    this.heights.measure(u, h);
    // The first rows measured change every guess: the sums are made again
    // when next asked for, from all of them.
    if (!this.guessedFrom || this.built.get(i) === h) return;
    this.built.set(i, h);
    this.versions[Math.floor(i / GROUP_UNITS)] += 1;
  }

  // The far units start..end (within one group) as runs; `sig` tells what
  // else the group depends on (which of its blocks hold their text).
  group(start: number, end: number, filled: (block: number) => boolean, sig: string): GroupSlot {
    const sums = this.sums;
    const key = `${start}:${end}`;
    const full = `${this.versions[Math.floor(start / GROUP_UNITS)]}|${sig}`;
    const hit = this.groups.get(key);
    if (hit && hit.sig === full) return hit.slot;
    const slot = farGroup(this.units, start, end, (i) => sums.get(i), filled);
    if (this.groups.size >= KEPT_GROUPS + this.versions.length) this.groups.clear();
    this.groups.set(key, { sig: full, slot });
    return slot;
  }
}
