// Row heights kept as a Fenwick tree: setting one height, the top of a row
// and the row at a height each take O(log n), so a long conversation's
// rows are never walked in full while it scrolls.
export class PrefixSums {
  private readonly values: Float64Array;
  private readonly tree: Float64Array;
  // The highest power of two not above the length.
  private readonly high: number;

  constructor(values: ArrayLike<number>) {
    const n = values.length;
    this.values = Float64Array.from(values);
    this.tree = new Float64Array(n + 1);
    for (let i = 1; i <= n; i += 1) {
      this.tree[i] += this.values[i - 1];
      const up = i + (i & -i);
      if (up <= n) this.tree[up] += this.tree[i];
    }
    let high = 1;
    while (high * 2 <= n) high *= 2;
    this.high = n === 0 ? 0 : high;
  }

  get length(): number {
    return this.values.length;
  }

  get(i: number): number {
    return this.values[i];
  }

  set(i: number, value: number): void {
    const delta = value - this.values[i];
    if (delta === 0) return;
    this.values[i] = value;
    for (let j = i + 1; j < this.tree.length; j += j & -j) this.tree[j] += delta;
  }

  // Where row i begins: the sum of the heights before it (i up to length).
  top(i: number): number {
    let sum = 0;
    for (let j = Math.min(i, this.length); j > 0; j -= j & -j) sum += this.tree[j];
    return sum;
  }

  total(): number {
    return this.top(this.length);
  }

  // The first row that ends below `y`; the last one below the end, the
  // first above the start (0 when there are none).
  at(y: number): number {
    let pos = 0;
    let rest = y;
    for (let step = this.high; step > 0; step >>= 1) {
      const next = pos + step;
      if (next <= this.length && this.tree[next] <= rest) {
        pos = next;
        rest -= this.tree[next];
      }
    }
    return Math.max(0, Math.min(pos, this.length - 1));
  }
}
