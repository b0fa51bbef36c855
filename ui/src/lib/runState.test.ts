import { describe, expect, it } from 'vitest';
import type { AgentEvent } from './events';
import {
  FRESH_RUN_STATE,
  NOTICE_MANUAL_DONE,
  NOTICE_MANUAL_STARTED,
  parallelAtCapacity,
  reduceEvent,
  reduceRunStore,
  runStateOf,
  streamView,
  type RunState,
  type RunStore,
} from './runState';

const ids = { session_id: 's1', turn_id: 't1' };
const ev = (e: Record<string, unknown>) => ({ ...ids, ...e }) as AgentEvent;
const run = (events: Record<string, unknown>[], from: RunState = FRESH_RUN_STATE) =>
  events.reduce((s, e) => reduceEvent(s, ev(e)), from);

describe('event reduction', () => {
  it('streams deltas and clears them at a step end', () => {
    const s = run([
      { kind: 'reasoning_token', delta: '想' },
      { kind: 'reasoning_token', delta: '一想' },
      { kind: 'content_token', delta: 'hi' },
    ]);
    expect([s.streamingReasoning, s.streamingContent, s.status]).toEqual(['想一想', 'hi', 'running']);
    const done = reduceEvent(s, ev({ kind: 'assistant_step_done', message: {} }));
    expect([done.streamingReasoning, done.streamingContent, done.status]).toEqual(['', '', 'running']);
  });

  it('a finished call stays finished: a repeated announcement and the stored rows agree', () => {
    const call = { kind: 'tool_call', id: 'c1', name: 'fs_list', args: { path: '.' }, status: 'running', index: 0 };
    const s = run([call, { kind: 'tool_result', id: 'c1', ok: true, summary: 'ok', duration_ms: 1 }, call]);
    expect(s.liveTools.map((t) => t.status)).toEqual(['done']);

    // A card left running by a missed result takes its row's status once the turn is over.
    const running = run([{ ...call, id: 'c2' }]);
    const store = { s1: running };
    const rows = [{ id: 'c2', status: 'done' }];
    expect(reduceRunStore(store, { type: 'tool_rows', sessionId: 's1', rows })).toBe(store);
    const ended = { s1: reduceEvent(running, ev({ kind: 'error', message: 'too many steps' })) };
    const after = reduceRunStore(ended, { type: 'tool_rows', sessionId: 's1', rows });
    expect(runStateOf(after, 's1').liveTools.map((t) => t.status)).toEqual(['done']);
  });

  it('replaces a streaming placeholder in place, keeping its position', () => {
    const s = run([
      { kind: 'tool_call_stream', index: 0, name: 'fs_read', args_chars: 5 },
      { kind: 'tool_call_stream', index: 1, name: 'fs_list', args_chars: 3 },
      { kind: 'tool_call_stream', index: 1, name: 'fs_list', args_chars: 9 },
      { kind: 'tool_call', id: 'c2', name: 'fs_list', args: { path: '.' }, status: 'running', index: 1 },
    ]);
    expect(s.liveTools.map((t) => [t.id, t.status, t.argsChars])).toEqual([
      ['streaming-0', 'streaming', 5],
      ['c2', 'running', undefined],
    ]);
  });

  it('a tool_call without placeholder updates a known id or appends', () => {
    let s = run([{ kind: 'tool_call', id: 'a', name: 'fs_read', args: null, status: 'running', index: 3 }]);
    s = run([{ kind: 'tool_call', id: 'a', name: 'fs_read', args: { p: 1 }, status: 'awaiting_user' }], s);
    s = run([{ kind: 'tool_call', id: 'b', name: 'fs_write', args: {}, status: 'running' }], s);
    expect(s.liveTools.map((t) => [t.id, t.status])).toEqual([
      ['a', 'awaiting_user'],
      ['b', 'running'],
    ]);
    expect(s.liveTools[0].args).toEqual({ p: 1 });
  });

  it('tool results mark tools and collect each changed path once', () => {
    const s = run([
      { kind: 'tool_call', id: 'w', name: 'fs_write', args: {}, status: 'running' },
      { kind: 'tool_call', id: 'x', name: 'fs_read', args: {}, status: 'running' },
      { kind: 'tool_result', id: 'w', ok: true, summary: 'ok', duration_ms: 1, changed_paths: ['a.md', '', 'b.md'] },
      { kind: 'tool_result', id: 'w', ok: true, summary: 'ok', duration_ms: 1, changed_paths: ['a.md'] },
      { kind: 'tool_result', id: 'x', ok: false, summary: 'boom', duration_ms: 1, changed_paths: ['c.md'] },
    ]);
    expect(s.liveTools.map((t) => t.status)).toEqual(['done', 'error']);
    expect(s.turnArtifacts).toEqual([
      { path: 'a.md', sourceToolCallId: 'w', sourceToolLabel: '写入文件' },
      { path: 'b.md', sourceToolCallId: 'w', sourceToolLabel: '写入文件' },
    ]);
  });

  it('terminal kinds: what each one clears and keeps', () => {
    const base = run([
      { kind: 'content_token', delta: 'x' },
      { kind: 'tool_call_stream', index: 0, name: 'fs_read', args_chars: 1 },
      { kind: 'tool_call', id: 'k', name: 'fs_list', args: {}, status: 'running', index: 5 },
      { kind: 'provider_retry', attempt: 1, max: 3, code: 'network', delay_ms: 500 },
      { kind: 'compaction_started', trigger: 'auto' },
    ]);
    expect(base.retryNotice).toEqual({ attempt: 1, max: 3, kind: 'network', delayMs: 500 });
    const awaiting = reduceEvent(base, ev({ kind: 'turn_awaiting_user' }));
    expect(awaiting.retryNotice).not.toBeNull();
    expect(awaiting.liveTools.map((t) => t.id)).toEqual(['k']);
    const complete = reduceEvent(base, ev({ kind: 'turn_complete' }));
    expect(complete.retryNotice).toBeNull();
    expect(complete.compactionNotice).toBe('正在压缩较早的对话历史…');
    const cancelled = reduceEvent(base, ev({ kind: 'turn_cancelled' }));
    expect(cancelled.compactionNotice).toBeNull();
    for (const s of [awaiting, complete, cancelled]) {
      expect([s.status, s.busy, s.streamingContent]).toEqual(['idle', false, '']);
    }
  });

  it('an error clears an in-progress compaction notice but keeps a finished one', () => {
    const err = { kind: 'error', message: '失败', code: 'network', detail: 'd' };
    const inProgress = run([{ kind: 'compaction_started', trigger: 'manual' }, err]);
    expect(inProgress.compactionNotice).toBeNull();
    expect(inProgress.turnError).toEqual({ message: '失败', code: 'network', detail: 'd' });
    const finished = run([{ kind: 'context_compacted', trigger: 'manual', before_tokens: 9, after_tokens: 1 }, err]);
    expect(finished.compactionNotice).toBe(NOTICE_MANUAL_DONE);
  });

  it('status follows the kind: activity starts a turn, bookkeeping events do not', () => {
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ kind: 'context_usage', used_tokens: 1, max_tokens: 2, ratio: 0.5 }, 'idle'],
      [{ kind: 'clarify_question', tool_call_id: 'c', question: {} }, 'idle'],
      [{ kind: 'session_title_updated', title: 'T' }, 'idle'],
      [{ kind: 'compaction_started', trigger: 'auto' }, 'idle'],
      [{ kind: 'tool_result', id: 'z', ok: true, summary: '', duration_ms: 0 }, 'idle'],
      [{ kind: 'context_compacted', trigger: 'auto', before_tokens: 1, after_tokens: 1 }, 'running'],
      [{ kind: 'tool_call', id: 'z', name: 'fs_list', args: {}, status: 'running' }, 'running'],
      [{ kind: 'assistant_step_done', message: {} }, 'running'],
    ];
    for (const [e, status] of cases) expect([e.kind, run([e]).status]).toEqual([e.kind, status]);
    const compacting = reduceRunStore({}, { type: 'busy_compact', sessionId: 's1' });
    const done = reduceRunStore(compacting, {
      type: 'event',
      sessionId: 's1',
      event: ev({ kind: 'context_compacted', trigger: 'manual', before_tokens: 1, after_tokens: 1 }),
    });
    expect([done.s1.status, done.s1.busy]).toEqual(['idle', false]);
  });

  it('a stopping session stays stopping through activity events', () => {
    const store = reduceRunStore(reduceRunStore({}, { type: 'busy', sessionId: 's1' }), { type: 'stopping', sessionId: 's1' });
    const after = reduceRunStore(store, { type: 'event', sessionId: 's1', event: ev({ kind: 'content_token', delta: 'a' }) });
    expect(after.s1.status).toBe('stopping');
  });

  it('unknown kinds change nothing', () => {
    const s = run([{ kind: 'content_token', delta: 'a' }]);
    expect(reduceEvent(s, ev({ kind: 'brand_new_kind' }))).toBe(s);
  });
});

describe('page actions and derived values', () => {
  it('busy clears the previous turn; busy_resume keeps tools and artifacts', () => {
    let store: RunStore = {};
    const e = (x: Record<string, unknown>) => ({ type: 'event' as const, sessionId: 's1', event: ev(x) });
    store = reduceRunStore(store, e({ kind: 'tool_call', id: 'w', name: 'fs_write', args: {}, status: 'running' }));
    store = reduceRunStore(store, e({ kind: 'tool_result', id: 'w', ok: true, summary: '', duration_ms: 1, changed_paths: ['a'] }));
    store = reduceRunStore(store, e({ kind: 'error', message: 'x' }));
    const resumed = reduceRunStore(store, { type: 'busy_resume', sessionId: 's1' });
    expect([resumed.s1.liveTools.length, resumed.s1.turnArtifacts.length, resumed.s1.status]).toEqual([1, 1, 'running']);
    const sent = reduceRunStore(store, { type: 'busy', sessionId: 's1' });
    expect([sent.s1.liveTools.length, sent.s1.turnArtifacts.length, sent.s1.turnError]).toEqual([0, 0, null]);
    expect(reduceRunStore(sent, { type: 'force_idle', sessionId: 's1' }).s1).toEqual(FRESH_RUN_STATE);
  });

  it('three running or stopping sessions reach the limit; a finished turn frees it', () => {
    let store: RunStore = {};
    store = reduceRunStore(store, { type: 'busy', sessionId: 'a' });
    store = reduceRunStore(store, { type: 'busy', sessionId: 'b' });
    store = reduceRunStore(store, { type: 'event', sessionId: 'x', event: ev({ kind: 'turn_complete' }) });
    expect(parallelAtCapacity(store)).toBe(false);
    store = reduceRunStore(store, { type: 'busy', sessionId: 'c' });
    store = reduceRunStore(store, { type: 'stopping', sessionId: 'c' });
    expect(parallelAtCapacity(store)).toBe(true);
    store = reduceRunStore(store, { type: 'event', sessionId: 'b', event: { ...ev({ kind: 'turn_complete' }), session_id: 'b' } });
    expect(parallelAtCapacity(store)).toBe(false);
  });

  it('the stream view of no session is fresh and not busy', () => {
    const store = reduceRunStore({}, { type: 'compaction_notice', sessionId: 's1', text: NOTICE_MANUAL_STARTED });
    expect(streamView(store, null).busy).toBe(false);
    expect(streamView(store, 's1').compactionNotice).toBe(NOTICE_MANUAL_STARTED);
    expect(runStateOf(store, 'other')).toBe(FRESH_RUN_STATE);
  });
});
