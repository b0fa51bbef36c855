// Row heights by unit key: measured ones, and guesses for the others, kept
// once made (when anything has been measured) so that learning more from
// other rows does not move what is shown.
import { type Measured, type Unit, guessHeight, shownChars } from '../../lib/rows';

export class RowHeights {
  private measuredRows = new Map<string, number>();
  private guessed = new Map<string, number>();
  private totals: Measured = { px: 0, chars: 0, count: 0 };
  // Changes whenever a height does, so that row tops can be kept between.
  version = 0;

  heightOf = (u: Unit): number => {
    const known = this.known(u);
    if (known !== undefined) return known;
    const h = guessHeight(u, this.totals);
    if (this.totals.count > 0) {
      this.guessed.set(u.key, h);
      this.version += 1;
    }
    return h;
  };

  // For a drawing: the same heights, with the guesses it makes kept only
  // once it is committed.
  reader(): { heightOf: (u: Unit) => number; commit: () => void } {
    const made = new Map<string, number>();
    const totals = { ...this.totals };
    return {
      heightOf: (u) => {
        const known = this.known(u) ?? made.get(u.key);
        if (known !== undefined) return known;
        const h = guessHeight(u, totals);
        if (totals.count > 0) made.set(u.key, h);
        return h;
      },
      commit: () => {
        for (const [key, h] of made) {
          if (this.guessed.has(key)) continue;
          this.guessed.set(key, h);
          this.version += 1;
        }
      },
    };
  }

  // A row drawn in full has this height now.
  measure(u: Unit, h: number): void {
    const old = this.measuredRows.get(u.key);
    if (old === h) return;
    this.totals.px += h - (old ?? 0);
    if (old === undefined) {
      this.totals.count += 1;
      this.totals.chars += shownChars(u);
    }
    this.measuredRows.set(u.key, h);
    this.version += 1;
  }

  private known(u: Unit): number | undefined {
    return this.measuredRows.get(u.key) ?? this.guessed.get(u.key);
  }
}
