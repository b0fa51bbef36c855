import { describe, expect, it } from 'vitest';
import { answeredClarifications, cleanTitle, contextLevel, contextPercent, formatArgsChars, isVisibleMessage, parseAttachments, waitingClarifyFromList } from './messages';
import type { MessageRecord, ToolCallRecord } from './types';

const m = (role: string, content: string | null, reasoning: string | null = null) =>
  ({ id: 'm', session_id: 's', role, content, reasoning_content: reasoning, tool_call_id: null, seq: 1, created_at: '' }) as MessageRecord;
const call = (status: string, args: string, result: string | null, name = 'clarify_ask') =>
  ({ id: 'c', message_id: 'm', name, args_json: args, result_json: result, status, duration_ms: 0, created_at: '' }) as ToolCallRecord;
const Q = '{"id":"q","kind":"single","prompt":"P"}';

describe('chat view helpers', () => {
  it('hides tool messages, compaction summaries and blank assistant messages', () => {
    expect(
      [
        m('user', 'hi'),
        m('user', 'Previous context has been compacted. ...'),
        m('tool', 'x'),
        m('assistant', ' ', null),
        m('assistant', null, '只有思考'),
        m('system', ''),
      ].map(isVisibleMessage),
    ).toEqual([true, false, false, false, true, true]);
  });

  it('reads attachment lists leniently', () => {
    expect(parseAttachments('[{"path":"a.png","mime":"image/png"}]')).toEqual([{ path: 'a.png', mime: 'image/png' }]);
    expect([parseAttachments('{oops'), parseAttachments('{}'), parseAttachments(null)]).toEqual([[], [], []]);
  });

  it('formats counts and context usage at their thresholds', () => {
    expect([formatArgsChars(999), formatArgsChars(1000), formatArgsChars(12345)]).toEqual(['999 字符', '1.0K 字符', '12.3K 字符']);
    expect([0.849, 0.85, 0.69, 0.7].map((r) => [contextPercent(r), contextLevel(r)])).toEqual([
      [85, 'amber'],
      [85, 'red'],
      [69, 'neutral'],
      [70, 'amber'],
    ]);
    expect([contextPercent(1.7), contextPercent(-1)]).toEqual([100, 0]);
  });

  it('answered clarifications need a parsable question and result and a non-waiting status', () => {
    const cards = answeredClarifications([
      call('done', Q, '{"display_text":"Word 文档"}'),
      call('done', Q, '{}'),
      call('awaiting_user', Q, null),
      call('done', '{bad', '{}'),
      call('done', Q, 'not json'),
      call('done', Q, '{}', 'fs_list'),
    ]);
    expect(cards.map((c) => c.answerText)).toEqual(['已回答：Word 文档', '已确认']);
  });

  it('the waiting question comes from clarify_pending first, else a waiting clarify_ask call', () => {
    const pending = { session_id: 's', turn_id: 't', tool_call_id: 'p1', question_json: Q, created_at: '' };
    expect(waitingClarifyFromList({ messages: [], tool_calls: [call('awaiting_user', Q, null)], clarify_pending: pending })?.toolCallId).toBe('p1');
    expect(waitingClarifyFromList({ messages: [], tool_calls: [call('awaiting_user', Q, null)], clarify_pending: null })?.toolCallId).toBe('c');
    expect(waitingClarifyFromList({ messages: [], tool_calls: [call('awaiting_user', '{bad', null)], clarify_pending: null })).toBeNull();
  });

  it('strips Markdown marks from titles', () => {
    expect(cleanTitle('**年报** `v2` [链接](http://x) ~~旧~~')).toBe('年报 v2 链接 旧');
  });
});
