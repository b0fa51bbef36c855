import { invoke } from '../ipc';
import { CarrierError } from '../lib/carrierError';
import { normalizeQuestion } from '../lib/clarify';
import { TERMINAL_KINDS, type AgentEvent } from '../lib/events';
import { optimisticUserMessage } from '../lib/messages';
import { LIMIT_TEXT, NOTICE_MANUAL_STARTED } from '../lib/runState';
import { checkSendPreconditions, isCompactCommand, type SendBlocker } from '../lib/sendBlockers';
import { errorText, log, newId, Store } from './common';

// A send on its way. The backend stores the user's message before its turn
// says anything and answers a refusal before storing with no event at all,
// so an event of the new turn is what tells the message was stored.
interface SendInFlight {
  // The turn the page last heard of in this session before the send.
  earlierTurn: string | undefined;
  turnStarted: boolean;
  // The id of the message drawn while it is being sent.
  pendingId: string;
}

// A turn from the user's side: sending, /compact, answering a question,
// and every event the backend reports about a turn.
export class Turn extends Store {
  // Raised on each send, so the inspector shows the new turn.
  inspectorTurnNonce = 0;

  private readonly sends = new Map<string, SendInFlight>();
  private readonly lastTurnOf = new Map<string, string>();

  private preconditionBlocker(): SendBlocker | null {
    const { keys, modelConfig, projects, runs } = this.page;
    return checkSendPreconditions({
      activeProjectId: projects.activeProjectId,
      parallelAtCapacity: runs.parallelAtCapacity,
      model: modelConfig.currentModel(),
      models: modelConfig.models,
      apiKeyStatus: keys.apiKeyStatus,
    });
  }

  // Nothing is sent while the backend cannot be reached.
  offlineBlocker(): SendBlocker | null {
    const c = this.page.connection;
    return c === 'up' ? null : { kind: c === 'stale' ? 'stale_page' : 'offline' };
  }

  async sendMessage(): Promise<void> {
    const { attachments, composer, conversation, modelConfig, notices, projects, runs } = this.page;
    const text = composer.input.trim();
    const sent = attachments.pending.map((a) => ({ path: a.path, mime: a.mime }));
    if (text === '' && sent.length === 0) return;
    if (conversation.activeClarify) return notices.showSendBlocker({ kind: 'clarify_pending' });
    const offline = this.offlineBlocker();
    if (offline) return notices.showSendBlocker(offline);
    if (isCompactCommand(text)) return this.compact();
    if (sent.length > 0 && !modelConfig.supportsImages()) return notices.notifyToast(modelConfig.visionRefusalText());
    let blocker = this.preconditionBlocker();
    if (blocker?.kind === 'no_api_key' && (await this.page.keys.recheck(blocker.provider))) blocker = this.preconditionBlocker();
    if (blocker) return notices.showSendBlocker(blocker);
    if (projects.creationInFlight) return;
    const sessionId = await projects.ensureActiveSession();
    if (!sessionId) return notices.showSendBlocker({ kind: 'no_project' });
    if (this.sends.has(sessionId) || runs.statusOf(sessionId) !== 'idle') return;
    const pending = optimisticUserMessage(sessionId, text, sent, newId());
    const send: SendInFlight = { earlierTurn: this.lastTurnOf.get(sessionId), turnStarted: false, pendingId: pending.id };
    this.sends.set(sessionId, send);
    composer.clear();
    notices.dismissSendHint();
    this.page.suggestions.onSend();
    this.inspectorTurnNonce += 1;
    runs.dispatch({ type: 'busy', sessionId });
    conversation.showSending(pending);
    this.notify();
    try {
      await invoke('send_message', { req: { session_id: sessionId, content: text, attachments: sent } });
      conversation.markSent(pending.id);
      attachments.dropAll();
    } catch (e) {
      const message = errorText(e);
      const lost = e instanceof CarrierError;
      if (message.includes(LIMIT_TEXT)) {
        composer.restore(text);
        notices.showSendBlocker({ kind: 'parallel_limit' });
      } else if (lost && !send.turnStarted) {
        // It never reached the backend: the text is not lost with it.
        if (composer.input.trim() === '') composer.restore(text);
        notices.showSendBlocker(this.offlineBlocker() ?? { kind: 'offline' });
      }
      const list = await conversation.fetch(sessionId);
      if (send.turnStarted) attachments.dropAll();
      if (list && projects.activeSessionId === sessionId) conversation.showList(list);
      else if (!list && send.turnStarted) conversation.markSent(send.pendingId);
      else if (!list) conversation.dropSending(send.pendingId);
      this.reportRefusal(sessionId, e);
    } finally {
      this.sends.delete(sessionId);
      this.notify();
    }
  }

  async compact(): Promise<void> {
    const { conversation, notices, projects, runs } = this.page;
    const blocker = this.preconditionBlocker();
    if (blocker) return notices.showSendBlocker(blocker);
    const sessionId = await projects.ensureActiveSession();
    if (!sessionId) return notices.showSendBlocker({ kind: 'no_project' });
    if (runs.statusOf(sessionId) !== 'idle') return notices.notifyToast('当前会话正在执行任务，请等待完成或先停止。');
    const isActive = () => projects.activeSessionId === sessionId;
    this.page.composer.clear();
    notices.dismissSendHint();
    runs.dispatch({ type: 'busy_compact', sessionId });
    runs.dispatch({ type: 'compaction_notice', sessionId, text: NOTICE_MANUAL_STARTED });
    try {
      const r = await invoke<{ compacted: boolean }>('compact_session', { sessionId });
      if (!r?.compacted) {
        runs.dispatch({ type: 'idle', sessionId });
        if (isActive()) notices.notifyToast('当前上下文较短，无需压缩');
        return;
      }
      if (isActive()) {
        await conversation.reload(sessionId);
        try {
          await conversation.refreshContextRatio(sessionId);
        } catch (e) {
          log('get_session_context_usage', e);
        }
        if (!isActive()) {
          runs.dispatch({ type: 'idle', sessionId });
          runs.dispatch({ type: 'clear_compaction_notice', sessionId });
          return;
        }
      }
      runs.dispatch({ type: 'idle', sessionId });
    } catch (e) {
      runs.dispatch({ type: 'idle', sessionId });
      runs.dispatch({ type: 'clear_compaction_notice', sessionId });
      if (isActive()) notices.notifyToast(errorText(e));
    }
  }

  async submitClarifyAnswer(selected: string[], custom: string): Promise<void> {
    const { conversation, projects, runs } = this.page;
    const sessionId = projects.activeSessionId;
    const waiting = conversation.activeClarify;
    if (!sessionId || !waiting) return;
    const offline = this.offlineBlocker();
    if (offline) return this.page.notices.showSendBlocker(offline);
    conversation.activeClarify = null;
    runs.dispatch({ type: 'busy_resume', sessionId });
    const trimmed = custom.trim();
    try {
      await invoke('submit_clarify_answer', {
        req: { session_id: sessionId, question_id: waiting.question.id, selected, custom: trimmed === '' ? null : trimmed },
      });
    } catch (e) {
      // Without the stored state the question still waits as it was.
      const list = await conversation.reload(sessionId);
      if (!list && projects.activeSessionId === sessionId && e instanceof CarrierError) conversation.activeClarify = waiting;
      this.reportRefusal(sessionId, e);
    }
  }

  // A refused command ends the turn in the error panel; what the browser
  // said of a lost connection goes into the details.
  private reportRefusal(sessionId: string, e: unknown): void {
    const detail = e instanceof CarrierError ? { detail: e.detail } : {};
    this.handleEvent({ kind: 'error', session_id: sessionId, turn_id: 'local', message: errorText(e), ...detail });
  }

  // A page-side event (a refused command), drawn at once.
  handleEvent(e: AgentEvent): void {
    this.applyEvent(e, false);
  }

  // Events from the backend can come hundreds a second: the state follows
  // each at once, the page draws at most once a frame.
  applyEvent(e: AgentEvent, batched: boolean): void {
    const { conversation, files, projects, runs, suggestions } = this.page;
    const sid = e.session_id;
    this.noteTurnOf(e);
    runs.apply({ type: 'event', sessionId: sid, event: e });
    const active = sid === projects.activeSessionId;
    if (TERMINAL_KINDS.has(e.kind)) {
      runs.stop.disarm(sid);
      if (!active && projects.activeProjectId) void projects.refreshSessions();
    }
    switch (e.kind) {
      case 'context_usage':
        if (active) conversation.contextRatio = e.ratio;
        break;
      case 'turn_complete':
        files.scheduleReload();
        if (active) void this.afterTurnComplete(sid);
        break;
      case 'assistant_step_done':
        if (active) conversation.appendStoredMessage(e.message);
        break;
      case 'clarify_question':
        if (active) {
          const q = normalizeQuestion(e.question);
          conversation.activeClarify = q ? { toolCallId: e.tool_call_id, question: q } : null;
          suggestions.clear();
        }
        break;
      case 'tool_result':
        if (active && conversation.activeClarify?.toolCallId === e.id) conversation.activeClarify = null;
        if (e.ok && e.changed_paths?.length && projects.sessions.some((x) => x.id === sid)) files.mergePaths(e.changed_paths);
        break;
      case 'turn_awaiting_user':
        if (active) suggestions.clear();
        break;
      case 'context_compacted':
        if (active) {
          void conversation
            .refreshContextRatio(sid)
            .then((shown) => {
              if (shown) this.notify();
            })
            .catch((err) => log('get_session_context_usage', err));
          void conversation.reload(sid);
        }
        break;
      case 'turn_cancelled':
        if (active) {
          suggestions.clear();
          void conversation.reload(sid);
        }
        break;
      case 'error':
        // The turn has ended: what it stored replaces the sent placeholder.
        // A page-side error ('local') has already reloaded.
        if (active && e.turn_id !== 'local') void conversation.reload(sid);
        break;
      case 'session_title_updated':
        if (projects.activeProjectId) {
          projects.renameSession(sid, e.title);
          void projects.refreshSessions();
        }
        break;
      default:
        break;
    }
    if (batched) this.page.changes.notifySoon();
    else this.notify();
  }

  // Which turn each event belongs to, so a send can tell its own turn's
  // events from late ones of an earlier turn. The title of an earlier turn
  // may still arrive; it says nothing about the new message.
  private noteTurnOf(e: AgentEvent): void {
    const turnId = 'turn_id' in e ? e.turn_id : undefined;
    if (turnId === 'local') return;
    const send = this.sends.get(e.session_id);
    if (send && !send.turnStarted && e.kind !== 'session_title_updated' && (turnId === undefined || turnId !== send.earlierTurn)) {
      send.turnStarted = true;
      this.page.conversation.markSent(send.pendingId);
    }
    if (turnId !== undefined) this.lastTurnOf.set(e.session_id, turnId);
  }

  private async afterTurnComplete(sessionId: string): Promise<void> {
    const { conversation, projects, suggestions } = this.page;
    suggestions.clear();
    await conversation.reload(sessionId);
    if (projects.activeProjectId) await projects.refreshSessions();
    await suggestions.requestFollowups(sessionId);
  }
}
