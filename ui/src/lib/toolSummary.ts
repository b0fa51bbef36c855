import { isPlainObject } from './storage';

export interface FailedSummary {
  headline: string;
  detail?: string;
  hint?: string;
  // file_busy: the whole text goes into a collapsed "错误详情" block
  busyText?: string;
}

const HEADLINE_LIMIT = 240;
const DETAIL_LIMIT = 600;

const nonBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

function shortenDetail(d: string): string {
  return d.length > DETAIL_LIMIT ? `${d.slice(0, 400)}…${d.slice(-200)}` : d;
}

function cut(s: string): string {
  return s.length > HEADLINE_LIMIT ? `${s.slice(0, HEADLINE_LIMIT)}…` : s;
}

export function failedToolSummary(summary: string): FailedSummary {
  let parsed: unknown;
  try {
    parsed = JSON.parse(summary);
  } catch {
    return { headline: cut(summary) };
  }
  if (!isPlainObject(parsed)) return { headline: cut(summary) };
  if (parsed.error === 'file_busy' && typeof parsed.path === 'string') {
    const who = typeof parsed.blocking_session_id === 'string' ? `会话 ${parsed.blocking_session_id}` : '其他会话';
    const busyText = nonBlank(parsed.message) ? parsed.message : `文件 ${parsed.path} 已被${who}占用，请稍后重试。`;
    return { headline: '', busyText };
  }
  const out: FailedSummary = {
    headline: nonBlank(parsed.error) ? parsed.error : typeof parsed.message === 'string' ? parsed.message : cut(summary),
  };
  if (typeof parsed.detail === 'string' && parsed.detail !== '') out.detail = shortenDetail(parsed.detail);
  if (nonBlank(parsed.hint)) out.hint = parsed.hint;
  return out;
}

// The collapsed "参数" block of a tool card.
export function argsText(args: unknown): string {
  if (args === undefined || args === null) return '{}';
  if (isPlainObject(args)) {
    const keys = Object.keys(args);
    if (keys.length === 0) return '{}';
    if (keys.length === 1 && typeof args[keys[0]] === 'string') return `${keys[0]}: ${args[keys[0]] as string}`;
  }
  return JSON.stringify(args, null, 2);
}

const STATUS_TEXT: Record<string, string> = {
  streaming: '生成参数中',
  running: '执行中',
  awaiting_user: '等待回答',
  done: '完成',
  error: '失败',
};

export function toolStatusText(status: string): string {
  return Object.hasOwn(STATUS_TEXT, status) ? STATUS_TEXT[status] : status;
}

export function artifactIcon(path: string): string {
  const ext = path.replace(/\/+$/, '').split('.').pop()?.toLowerCase() ?? '';
  if (['docx', 'doc'].includes(ext)) return '📄';
  if (['xlsx', 'xls'].includes(ext)) return '📊';
  if (['pptx', 'ppt'].includes(ext)) return '📽️';
  if (ext === 'pdf') return '📕';
  if (['md', 'txt', 'csv', 'json', 'html', 'htm'].includes(ext)) return '📃';
  return '📄';
}
