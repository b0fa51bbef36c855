import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reduceRunStore, runStateOf, type RunAction, type RunStore } from './runState';
import { StopController } from './stopWatchdog';

function setup(cancel: (n: number) => Promise<unknown>) {
  let store: RunStore = reduceRunStore({}, { type: 'busy', sessionId: 's' });
  const calls: number[] = [];
  const reloads: string[] = [];
  const ctl = new StopController({
    cancelTurn: () => {
      calls.push(Date.now());
      return cancel(calls.length);
    },
    statusOf: (id) => runStateOf(store, id).status,
    dispatch: (a: RunAction) => {
      store = reduceRunStore(store, a);
    },
    reloadIfActive: (id) => reloads.push(id),
  });
  const terminal = () => {
    store = reduceRunStore(store, {
      type: 'event',
      sessionId: 's',
      event: { kind: 'turn_cancelled', session_id: 's', turn_id: 't' },
    });
    ctl.disarm('s');
  };
  return { ctl, calls, reloads, terminal, status: () => runStateOf(store, 's').status };
}

describe('stop watchdog', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it('repeats cancel_turn every 35 s until a terminal event arrives', async () => {
    const t = setup(() => Promise.resolve(null));
    await t.ctl.cancelTurn('s');
    expect(t.status()).toBe('stopping');
    await vi.advanceTimersByTimeAsync(34_999);
    expect(t.calls).toEqual([0]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(35_000);
    expect(t.calls).toEqual([0, 35_000, 70_000]);
    t.terminal();
    await vi.advanceTimersByTimeAsync(100_000);
    expect(t.calls.length).toBe(3);
    expect(t.status()).toBe('idle');
  });

  it('a rejected first cancel returns the session to idle at once', async () => {
    const t = setup(() => Promise.reject('turn not found'));
    await t.ctl.cancelTurn('s');
    expect([t.status(), t.ctl.isArmed('s')]).toEqual(['idle', false]);
  });

  it('a rejected repeat forces idle and reloads the history', async () => {
    const t = setup((n) => (n === 1 ? Promise.resolve(null) : Promise.reject('gone')));
    await t.ctl.cancelTurn('s');
    await vi.advanceTimersByTimeAsync(35_000);
    expect([t.status(), t.reloads, t.ctl.isArmed('s')]).toEqual(['idle', ['s'], false]);
  });

  it('acts only on a running session', async () => {
    const t = setup(() => Promise.resolve(null));
    t.terminal();
    await t.ctl.cancelTurn('s');
    expect(t.calls).toEqual([]);
  });
});
