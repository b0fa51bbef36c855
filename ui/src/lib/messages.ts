import { parseQuestionText, type ClarifyQuestion, type WaitingClarify } from './clarify';
import type { LiveTool } from './runState';
import { toolLabel } from './toolLabels';
import type { Attachment, MessageList, MessageRecord, ToolCallRecord } from './types';

const COMPACTION_SUMMARY_PREFIX = 'Previous context has been compacted.';

const blank = (t: string | null | undefined) => (t ?? '').trim() === '';

export function isVisibleMessage(m: MessageRecord): boolean {
  if (m.role === 'tool') return false;
  if (m.role === 'user') return !(m.content ?? '').startsWith(COMPACTION_SUMMARY_PREFIX);
  if (m.role === 'assistant') return !blank(m.content) || !blank(m.reasoning_content);
  return true;
}

export function countUserAssistant(messages: readonly MessageRecord[]): number {
  return messages.filter((m) => m.role === 'user' || m.role === 'assistant').length;
}

export function parseAttachments(text: string | null | undefined): Attachment[] {
  if (typeof text !== 'string') return [];
  try {
    const v: unknown = JSON.parse(text);
    if (!Array.isArray(v)) return [];
    return v.filter(
      (a): a is Attachment => typeof a === 'object' && a !== null && typeof a.path === 'string' && typeof a.mime === 'string',
    );
  } catch {
    return [];
  }
}

export function formatArgsChars(n: number): string {
  return n < 1000 ? `${n} 字符` : `${(n / 1000).toFixed(1)}K 字符`;
}

export function activityText(tools: readonly LiveTool[]): string | null {
  const streaming = tools.find((t) => t.status === 'streaming');
  if (streaming) return `正在生成「${toolLabel(streaming.name)}」调用参数…（已接收 ${formatArgsChars(streaming.argsChars ?? 0)}）`;
  const running = tools.find((t) => t.status === 'running');
  if (running) return `正在执行「${toolLabel(running.name)}」…`;
  return null;
}

export function contextPercent(ratio: number): number {
  const p = Math.round((Number.isFinite(ratio) ? ratio : 0) * 100);
  return Math.min(100, Math.max(0, p));
}

export function contextLevel(ratio: number): 'red' | 'amber' | 'neutral' {
  if (ratio >= 0.85) return 'red';
  if (ratio >= 0.7) return 'amber';
  return 'neutral';
}

export function greeting(hour: number): string {
  if (hour < 6) return '午夜好，想处理哪份文档？';
  if (hour < 12) return '早上好，想处理哪份文档？';
  if (hour < 18) return '下午好，想处理哪份文档？';
  return '晚上好，想处理哪份文档？';
}

// Session titles come from the model and may carry Markdown marks.
export function cleanTitle(title: string): string {
  return title
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\*\*|__|~~|`/g, '');
}

export function formatSessionTime(text: string, now: Date = new Date()): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  const opts: Intl.DateTimeFormatOptions = sameDay
    ? { hour: '2-digit', minute: '2-digit' }
    : { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' };
  return d.toLocaleString('zh-CN', opts);
}

export interface HistoryCard {
  toolCallId: string;
  messageId: string;
  question: ClarifyQuestion;
  answerText: string;
}

// Answered clarifications drawn under their message.
export function answeredClarifications(calls: readonly ToolCallRecord[]): HistoryCard[] {
  const out: HistoryCard[] = [];
  for (const c of calls) {
    if (c.name !== 'clarify_ask' || c.status === 'awaiting_user') continue;
    const question = parseQuestionText(c.args_json);
    if (!question || c.result_json === null) continue;
    let result: unknown;
    try {
      result = JSON.parse(c.result_json);
    } catch {
      continue;
    }
    const display =
      typeof result === 'object' && result !== null && typeof (result as { display_text?: unknown }).display_text === 'string'
        ? (result as { display_text: string }).display_text
        : '';
    out.push({ toolCallId: c.id, messageId: c.message_id, question, answerText: display === '' ? '已确认' : `已回答：${display}` });
  }
  return out;
}

export function waitingClarifyFromList(list: MessageList): WaitingClarify | null {
  if (list.clarify_pending) {
    const q = parseQuestionText(list.clarify_pending.question_json);
    return q ? { toolCallId: list.clarify_pending.tool_call_id, question: q } : null;
  }
  const call = list.tool_calls.find((c) => c.name === 'clarify_ask' && c.status === 'awaiting_user');
  if (!call) return null;
  const q = parseQuestionText(call.args_json);
  return q ? { toolCallId: call.id, question: q } : null;
}

export function optimisticUserMessage(sessionId: string, text: string, attachments: readonly Attachment[], id: string): MessageRecord {
  return {
    id: `pending-${id}`,
    session_id: sessionId,
    role: 'user',
    content: text,
    reasoning_content: null,
    tool_call_id: null,
    seq: Number.MAX_SAFE_INTEGER,
    created_at: new Date().toISOString(),
    attachments_json: attachments.length > 0 ? JSON.stringify(attachments.map((a) => ({ path: a.path, mime: a.mime }))) : null,
  };
}
