import type { RunAction, RunStatus } from './runState';

export const STOP_WATCHDOG_MS = 35_000;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface StopDeps {
  cancelTurn(sessionId: string): Promise<unknown>;
  statusOf(sessionId: string): RunStatus;
  dispatch(action: RunAction): void;
  // A failed repeat leaves the page unsure what the backend stored.
  reloadIfActive(sessionId: string): void;
  log?(message: string, e: unknown): void;
  periodMs?: number;
  timers?: Timers;
}

// The stop button: cancel_turn at once, then again every period for as long
// as no terminal event ends the stop, so a lost cancel never locks the user out.
export class StopController {
  private readonly armed = new Map<string, unknown>();
  private readonly period: number;
  private readonly timers: Timers;

  constructor(private readonly deps: StopDeps) {
    this.period = deps.periodMs ?? STOP_WATCHDOG_MS;
    this.timers = deps.timers ?? realTimers;
  }

  async cancelTurn(sessionId: string): Promise<void> {
    if (this.deps.statusOf(sessionId) !== 'running') return;
    this.deps.dispatch({ type: 'stopping', sessionId });
    this.arm(sessionId);
    try {
      await this.deps.cancelTurn(sessionId);
    } catch (e) {
      this.deps.log?.('cancel_turn failed', e);
      this.disarm(sessionId);
      this.deps.dispatch({ type: 'force_idle', sessionId });
    }
  }

  disarm(sessionId: string): void {
    const h = this.armed.get(sessionId);
    if (h !== undefined) this.timers.clear(h);
    this.armed.delete(sessionId);
  }

  isArmed(sessionId: string): boolean {
    return this.armed.has(sessionId);
  }

  dispose(): void {
    for (const id of [...this.armed.keys()]) this.disarm(id);
  }

  private arm(sessionId: string): void {
    this.disarm(sessionId);
    const handle = this.timers.set(() => void this.fire(sessionId, handle), this.period);
    this.armed.set(sessionId, handle);
  }

  private async fire(sessionId: string, handle: unknown): Promise<void> {
    if (this.armed.get(sessionId) !== handle) return;
    this.armed.delete(sessionId);
    if (this.deps.statusOf(sessionId) !== 'stopping') return;
    try {
      await this.deps.cancelTurn(sessionId);
    } catch (e) {
      this.deps.log?.('cancel_turn failed', e);
      this.deps.dispatch({ type: 'force_idle', sessionId });
      this.deps.reloadIfActive(sessionId);
      return;
    }
    if (this.deps.statusOf(sessionId) === 'stopping' && !this.armed.has(sessionId)) this.arm(sessionId);
  }
}
