// Row heights by unit key: measured ones, and guesses for the others, kept
// once made (when anything has been measured) so that learning more from
// other rows does not move what is shown.
import { type Measured, type Unit, guessHeight, shownChars } from '../../lib/rows';

export class RowHeights {
  private measuredRows = new Map<string, number>();
  private guessed = new Map<string, number>();
  private totals: Measured = { px: 0, chars: 0, count: 0 };

  heightOf = (u: Unit): number => {
    const known = this.known(u);
    if (known !== undefined) return known;
    const h = guessHeight(u, this.totals);
    if (this.totals.count > 0) this.guessed.set(u.key, h);
    return h;
  };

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
  }

  // Until a row is measured, every guess is a first one, not kept.
  get measuredAny(): boolean {
    return this.totals.count > 0;
  }

  private known(u: Unit): number | undefined {
    return this.measuredRows.get(u.key) ?? this.guessed.get(u.key);
  }
}
