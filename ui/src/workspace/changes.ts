// The one change signal of the page: components subscribe once and read
// the stores again after each notify.
export class Changes {
  private version = 0;
  private readonly listeners = new Set<() => void>();
  private pending: (() => void) | null = null;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getVersion = (): number => this.version;

  notify(): void {
    this.pending = null;
    this.version += 1;
    for (const fn of [...this.listeners]) fn();
  }

  // One notify for everything that changed before the next frame; the
  // timer covers pages that draw no frames (hidden).
  notifySoon(): void {
    if (this.pending) return;
    let frame = 0;
    const flush = () => {
      if (this.pending !== flush) return;
      this.pending = null;
      if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
      clearTimeout(timer);
      this.notify();
    };
    this.pending = flush;
    if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(flush);
    const timer = setTimeout(flush, 100);
  }
}
