import { invoke } from '../ipc';
import type { WaitingClarify } from '../lib/clarify';
import { waitingClarifyFromList } from '../lib/messages';
import type { ContextUsage, MessageList, MessageRecord, ToolCallRecord } from '../lib/types';
import { log, Store } from './common';

// The active session's stored conversation: messages, tool calls, the
// question that waits for the user, and how full the context is.
export class Conversation extends Store {
  messages: MessageRecord[] = [];
  toolCalls: ToolCallRecord[] = [];
  activeClarify: WaitingClarify | null = null;
  contextRatio = 0;
  sessionLoaded = true;

  private isActive(sessionId: string): boolean {
    return this.page.projects.activeSessionId === sessionId;
  }

  // A newly active session: its context figure and its history, unless
  // the page has just created it (then it is empty).
  show(sessionId: string | null, createdByPage: boolean): void {
    this.activeClarify = null;
    if (sessionId === null) {
      this.contextRatio = 0;
      this.messages = [];
      this.toolCalls = [];
      this.sessionLoaded = true;
      return;
    }
    void invoke<ContextUsage>('get_session_context_usage', { sessionId })
      .then((u) => {
        if (this.isActive(sessionId)) {
          this.contextRatio = typeof u?.ratio === 'number' ? u.ratio : 0;
          this.notify();
        }
      })
      .catch(() => {
        if (this.isActive(sessionId)) {
          this.contextRatio = 0;
          this.notify();
        }
      });
    this.messages = [];
    this.toolCalls = [];
    if (createdByPage) {
      this.sessionLoaded = true;
      return;
    }
    this.sessionLoaded = false;
    void this.reload(sessionId).finally(() => {
      if (this.isActive(sessionId)) {
        this.sessionLoaded = true;
        this.notify();
      }
    });
  }

  async reload(sessionId: string): Promise<MessageList | null> {
    try {
      const list = await invoke<MessageList>('list_messages', { sessionId });
      if (!this.isActive(sessionId)) return null;
      this.showList(list);
      this.page.runs.apply({ type: 'tool_rows', sessionId, rows: this.toolCalls });
      this.notify();
      return list;
    } catch (e) {
      log('list_messages', e);
      return null;
    }
  }

  // The stored history, or null (logged) when it cannot be read.
  async fetch(sessionId: string): Promise<MessageList | null> {
    try {
      return await invoke<MessageList>('list_messages', { sessionId });
    } catch (e) {
      log('list_messages', e);
      return null;
    }
  }

  showList(list: MessageList): void {
    this.messages = list.messages ?? [];
    this.toolCalls = list.tool_calls ?? [];
    this.activeClarify = waitingClarifyFromList(list);
  }

  // Throws when the command fails; false when the session is no longer
  // active (the answer is dropped).
  async refreshContextRatio(sessionId: string): Promise<boolean> {
    const u = await invoke<ContextUsage>('get_session_context_usage', { sessionId });
    if (!this.isActive(sessionId)) return false;
    this.contextRatio = u.ratio;
    return true;
  }

  // The user's message as sent, until the next reload replaces the list.
  showSending(message: MessageRecord): void {
    this.messages = [...this.messages, message];
  }

  // The backend has taken the message (its turn has begun): it is no
  // longer drawn as being sent, though the stored list has not come yet.
  markSent(pendingId: string): void {
    const sentId = pendingId.replace(/^pending-/, 'sent-');
    if (sentId === pendingId) return;
    this.messages = this.messages.map((m) => (m.id === pendingId ? { ...m, id: sentId } : m));
  }

  // A send that never reached the backend: its message goes away again.
  dropSending(pendingId: string): void {
    this.messages = this.messages.filter((m) => m.id !== pendingId);
  }

  // A step's answer as it is stored, before the turn's reload.
  appendStoredMessage(message: MessageRecord): void {
    if (!this.messages.some((m) => m.id === message.id)) this.messages = [...this.messages, message];
  }
}
