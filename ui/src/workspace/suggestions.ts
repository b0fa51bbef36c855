import { invoke } from '../ipc';
import { countUserAssistant } from '../lib/messages';
import { log, Store } from './common';

// The suggested questions: starters drawn from the project's documents
// (the capsule) and follow-ups after a finished turn.
export class Suggestions extends Store {
  starter: string[] = [];
  followup: string[] = [];
  // The starters are being generated.
  initializing = false;

  private readonly starterRequested = new Set<string>();
  private starterBusy = false;

  clear(): void {
    this.starter = [];
    this.followup = [];
  }

  // Another session became active.
  reset(): void {
    this.clear();
    this.initializing = false;
  }

  forgetStarter(sessionId: string): void {
    this.starterRequested.delete(sessionId);
  }

  // A message went out: a starter request may begin again.
  onSend(): void {
    this.clear();
    this.starterBusy = false;
  }

  async handleInitStarter(): Promise<void> {
    const { conversation, keys, projects, runs } = this.page;
    if (!conversation.sessionLoaded || !keys.hasDeepseekKey || countUserAssistant(conversation.messages) > 0) return;
    if (this.initializing || runs.stream.busy || this.starterBusy) return;
    this.starterBusy = true;
    try {
      const sessionId = await projects.ensureActiveSession();
      if (!sessionId) return this.page.notices.showSendBlocker({ kind: 'no_project' });
      if (this.starterRequested.has(sessionId)) return;
      this.starterRequested.add(sessionId);
      this.initializing = true;
      this.starter = [];
      this.notify();
      try {
        const list = await invoke<string[]>('generate_suggestions', { req: { session_id: sessionId, kind: 'starter' } });
        if (projects.activeSessionId === sessionId) {
          if (countUserAssistant(conversation.messages) === 0 && Array.isArray(list)) this.starter = list;
          this.initializing = false;
        }
      } catch (e) {
        log('generate_suggestions', e);
        this.starterRequested.delete(sessionId);
        if (projects.activeSessionId === sessionId) this.initializing = false;
      }
    } finally {
      this.starterBusy = false;
      this.notify();
    }
  }

  // After the reload that follows a finished turn.
  async requestFollowups(sessionId: string): Promise<void> {
    const { conversation, keys, projects } = this.page;
    if (projects.activeSessionId !== sessionId || !keys.hasDeepseekKey) return;
    const count = countUserAssistant(conversation.messages);
    try {
      const list = await invoke<string[]>('generate_suggestions', { req: { session_id: sessionId, kind: 'followup' } });
      if (projects.activeSessionId === sessionId && countUserAssistant(conversation.messages) === count && Array.isArray(list)) {
        this.followup = list;
        this.notify();
      }
    } catch {
      // follow-ups are a nicety; a failure stays silent
    }
  }
}
