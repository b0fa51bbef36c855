// Runs of far rows near the view are laid out before the frame that shows
// them (the browser's own check comes a frame late, a blank one when the
// view jumps). Runs left far behind go back to the browser's own skipping,
// so a long session does not keep all the text it passed laid out.
export class RevealedRuns {
  private shown = new Set<HTMLElement>();

  // `near` are laid out from now on; of the others laid out so far, those
  // not in `kept` are let go.
  update(near: readonly HTMLElement[], kept: ReadonlySet<HTMLElement>): void {
    for (const run of near) {
      if (run.style.contentVisibility !== 'visible') run.style.contentVisibility = 'visible';
      this.shown.add(run);
    }
    for (const run of this.shown) {
      if (run.isConnected && (kept.has(run) || near.includes(run))) continue;
      run.style.contentVisibility = '';
      this.shown.delete(run);
    }
  }
}
