import { invoke } from '../ipc';
import {
  parallelAtCapacity,
  reduceRunStore,
  runStateOf,
  sessionRunStatuses,
  streamView,
  type RunAction,
  type RunState,
  type RunStatus,
  type RunStore,
} from '../lib/runState';
import { StopController } from '../lib/stopWatchdog';
import { log, Store } from './common';
import type { Workspace } from './Workspace';

// Every session's running turn as the events drew it, and the stop button.
export class Runs extends Store {
  runStore: RunStore = {};
  readonly stop: StopController;

  constructor(page: Workspace) {
    super(page);
    this.stop = new StopController({
      cancelTurn: (sessionId) => invoke('cancel_turn', { req: { session_id: sessionId } }),
      statusOf: (id) => this.statusOf(id),
      dispatch: (a) => this.dispatch(a),
      reloadIfActive: (id) => {
        if (id === this.page.projects.activeSessionId) void this.page.conversation.reload(id);
      },
      log,
    });
  }

  // The active session's turn.
  get stream(): RunState {
    return streamView(this.runStore, this.page.projects.activeSessionId);
  }

  get sessionRunStatuses(): Record<string, RunStatus> {
    return sessionRunStatuses(this.runStore);
  }

  get parallelAtCapacity(): boolean {
    return parallelAtCapacity(this.runStore);
  }

  statusOf(sessionId: string): RunStatus {
    return runStateOf(this.runStore, sessionId).status;
  }

  // Applies an action; the caller notifies.
  apply(a: RunAction): void {
    this.runStore = reduceRunStore(this.runStore, a);
  }

  dispatch(a: RunAction): void {
    this.apply(a);
    this.notify();
  }

  cancelTurn(): void {
    const id = this.page.projects.activeSessionId;
    if (id) void this.stop.cancelTurn(id);
  }
}
