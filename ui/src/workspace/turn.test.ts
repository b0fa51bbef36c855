import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CarrierError } from '../lib/carrierError';
import { calls, handlers, resetBackend, session, workspaceWithProject } from './fakeBackend';

vi.mock('../ipc', async () => (await import('./fakeBackend')).fakeIpc);
vi.mock('../shell', async () => (await import('./fakeBackend')).fakeShell);

beforeEach(resetBackend);

describe('sending', () => {
  it('a send refused for the turn limit keeps the text, shows the banner and the error', async () => {
    const ws = await workspaceWithProject([session('s1', '2025-01-01')]);
    handlers.set('send_message', () => {
      throw '当前已有 3 个任务正在执行，请稍后重试。';
    });
    ws.composer.setInput('  写一份总结  ');
    await ws.turn.sendMessage();
    expect(ws.composer.input).toBe('写一份总结');
    expect(ws.notices.sendHint).toEqual({ kind: 'parallel_limit' });
    expect(ws.runs.stream.turnError?.message).toBe('当前已有 3 个任务正在执行，请稍后重试。');
    expect(ws.runs.statusOf('s1')).toBe('idle');
    expect(ws.conversation.messages).toEqual([]);
  });


  it('a waiting question blocks sending; /compact with blanks compacts', async () => {
    const ws = await workspaceWithProject([session('s1', '2025-01-01')]);
    ws.conversation.activeClarify = { toolCallId: 'c', question: { id: 'q', kind: 'single', prompt: 'P', options: [], allow_custom: true, min_selections: 1 } };
    ws.composer.setInput('hi');
    await ws.turn.sendMessage();
    expect(ws.notices.sendHint).toEqual({ kind: 'clarify_pending' });
    ws.conversation.activeClarify = null;
    handlers.set('compact_session', () => ({ compacted: false, before_tokens: 1, after_tokens: 1 }));
    ws.composer.setInput('  /compact  ');
    await ws.turn.sendMessage();
    expect(calls.some(([name]) => name === 'send_message')).toBe(false);
    expect(calls.filter(([name]) => name === 'compact_session')).toEqual([['compact_session', { sessionId: 's1' }]]);
    expect(ws.notices.toast).toBe('当前上下文较短，无需压缩');
  });

  it('a refused send drops the pending image only when the new turn had begun', async () => {
    const image = { path: '.cache/attachments/a.png', mime: 'image/png' };
    // An earlier message with the same text and image is already stored.
    const earlier = {
      id: 'm1',
      session_id: 's1',
      role: 'user',
      content: '看图',
      reasoning_content: null,
      tool_call_id: null,
      seq: 1,
      created_at: '',
      attachments_json: JSON.stringify([image]),
    };
    const ids = { session_id: 's1', turn_id: 't1' };
    const cases: Array<[string, Array<Record<string, unknown>>, boolean]> = [
      ['refused before the turn said anything', [], true],
      ['only the earlier turn spoke meanwhile', [{ kind: 'session_title_updated', session_id: 's1', title: 'T' }, { kind: 'turn_complete', ...ids }], true],
      ['the new turn streamed before it failed', [{ kind: 'content_token', delta: 'a', ...ids, turn_id: 't2' }], false],
      ['the new turn only reported its context', [{ kind: 'context_usage', session_id: 's1', used_tokens: 1, max_tokens: 2, ratio: 0.5 }], false],
    ];
    for (const [what, during, kept] of cases) {
      const ws = await workspaceWithProject([session('s1', '2025-01-01')]);
      handlers.set('list_messages', () => ({ messages: [earlier], tool_calls: [], clarify_pending: null }));
      ws.turn.applyEvent({ kind: 'turn_complete', ...ids }, false);
      await vi.waitFor(() => expect(ws.conversation.messages).toHaveLength(1));
      ws.attachments.pending = [{ ...image, previewUrl: 'blob:a' }];
      handlers.set('send_message', () => {
        for (const e of during) ws.turn.applyEvent(e as never, true);
        throw 'model call failed';
      });
      ws.composer.setInput('看图');
      await ws.turn.sendMessage();
      expect(ws.attachments.pending.length, what).toBe(kept ? 1 : 0);
      expect(ws.runs.stream.turnError?.message, what).toBe('model call failed');
    }
  });

  it('while the backend cannot be reached a send is refused and the text stays', async () => {
    for (const [state, kind] of [['down', 'offline'], ['stale', 'stale_page']] as const) {
      const ws = await workspaceWithProject([session('s1', '2025-01-01')]);
      ws.connection = state;
      ws.composer.setInput('写一份总结');
      await ws.turn.sendMessage();
      expect(ws.composer.input).toBe('写一份总结');
      expect(ws.notices.sendHint).toEqual({ kind });
      expect(calls.some(([name]) => name === 'send_message')).toBe(false);
      expect(ws.conversation.messages).toEqual([]);
    }
  });

  it('a send lost on the way gives its text back, says so in Chinese and keeps the raw text as detail', async () => {
    const ws = await workspaceWithProject([session('s1', '2025-01-01')]);
    const lost = () => {
      throw new CarrierError('unreachable', 'Failed to fetch');
    };
    handlers.set('send_message', lost);
    handlers.set('list_messages', lost);
    ws.composer.setInput('写一份总结');
    await ws.turn.sendMessage();
    expect(ws.composer.input).toBe('写一份总结');
    expect(ws.notices.sendHint).toEqual({ kind: 'offline' });
    expect(ws.conversation.messages).toEqual([]);
    expect(ws.runs.statusOf('s1')).toBe('idle');
    expect(ws.runs.stream.turnError).toMatchObject({ message: new CarrierError('unreachable', '').message, detail: 'Failed to fetch' });
  });

  it('the sent message stops being "sending" once its turn has begun, also while a question waits', async () => {
    const ws = await workspaceWithProject([session('s1', '2025-01-01')]);
    const pending = () => ws.conversation.messages.filter((m) => m.id.startsWith('pending-')).length;
    let finish: () => void = () => {};
    handlers.set('send_message', () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    ws.composer.setInput('请先澄清');
    const sending = ws.turn.sendMessage();
    await vi.waitFor(() => expect(pending()).toBe(1));
    const ids = { session_id: 's1', turn_id: 't9' };
    ws.turn.applyEvent({ kind: 'clarify_question', tool_call_id: 'c1', question: { id: 'q', kind: 'text', prompt: 'P' }, ...ids }, false);
    ws.turn.applyEvent({ kind: 'turn_awaiting_user', ...ids }, false);
    expect(pending()).toBe(0);
    expect(ws.conversation.messages.map((m) => m.content)).toEqual(['请先澄清']);
    finish();
    await sending;
    expect(pending()).toBe(0);
  });
});
