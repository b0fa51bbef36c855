import type { AgentEvent } from './events';
import { TERMINAL_KINDS } from './events';
import { toolLabel } from './toolLabels';

export type RunStatus = 'idle' | 'running' | 'stopping';

export interface LiveTool {
  id: string;
  name: string;
  args?: unknown;
  status: string;
  argsChars?: number;
  summary?: string;
  changed_paths?: string[];
}

export interface TurnArtifact {
  path: string;
  sourceToolCallId: string;
  sourceToolLabel: string;
}

export interface TurnError {
  message: string;
  code?: string;
  retryable?: boolean;
  detail?: string;
  hint?: string;
}

export interface RetryNotice {
  attempt: number;
  max: number;
  kind: string;
  delayMs: number;
}

export interface RunState {
  status: RunStatus;
  streamingReasoning: string;
  streamingContent: string;
  liveTools: LiveTool[];
  turnArtifacts: TurnArtifact[];
  busy: boolean;
  compactionNotice: string | null;
  turnError: TurnError | null;
  retryNotice: RetryNotice | null;
}

export const FRESH_RUN_STATE: RunState = Object.freeze({
  status: 'idle',
  streamingReasoning: '',
  streamingContent: '',
  liveTools: [],
  turnArtifacts: [],
  busy: false,
  compactionNotice: null,
  turnError: null,
  retryNotice: null,
}) as RunState;

export const PARALLEL_LIMIT = 3;
export const LIMIT_TEXT = '当前已有 3 个任务正在执行，请稍后重试。';

export const NOTICE_MANUAL_STARTED = '正在压缩上下文，请稍候…';
export const NOTICE_AUTO_STARTED = '正在压缩较早的对话历史…';
export const NOTICE_MANUAL_DONE = '已手动压缩对话历史';
export const NOTICE_AUTO_DONE = '已自动压缩较早的对话历史以节省上下文';

export function isInProgressNotice(text: string | null): boolean {
  return text === NOTICE_MANUAL_STARTED || text === NOTICE_AUTO_STARTED;
}

const ACTIVITY_KINDS = new Set(['reasoning_token', 'content_token', 'tool_call_stream', 'tool_call', 'assistant_step_done']);

const isPlaceholder = (t: LiveTool) => t.id.startsWith('streaming-');
const isFinished = (t: LiveTool) => t.status === 'done' || t.status === 'error';

function clearedStreams(s: RunState): RunState {
  return { ...s, streamingReasoning: '', streamingContent: '' };
}

function withoutPlaceholders(s: RunState): RunState {
  return { ...s, liveTools: s.liveTools.filter((t) => !isPlaceholder(t)) };
}

function reduceFields(s: RunState, e: AgentEvent): RunState {
  switch (e.kind) {
    case 'reasoning_token':
      return { ...s, retryNotice: null, streamingReasoning: s.streamingReasoning + e.delta };
    case 'content_token':
      return { ...s, retryNotice: null, streamingContent: s.streamingContent + e.delta };
    case 'tool_call_stream': {
      const id = `streaming-${e.index}`;
      const tool: LiveTool = { id, name: e.name, status: 'streaming', argsChars: e.args_chars };
      const at = s.liveTools.findIndex((t) => t.id === id);
      const liveTools = at >= 0 ? s.liveTools.map((t, i) => (i === at ? tool : t)) : [...s.liveTools, tool];
      return { ...s, retryNotice: null, liveTools };
    }
    case 'tool_call': {
      const placeholder = `streaming-${e.index ?? 0}`;
      const tool: LiveTool = { id: e.id, name: e.name, args: e.args, status: e.status };
      let at = s.liveTools.findIndex((t) => t.id === placeholder);
      if (at >= 0) return { ...s, liveTools: s.liveTools.map((t, i) => (i === at ? tool : t)) };
      at = s.liveTools.findIndex((t) => t.id === e.id);
      if (at >= 0) {
        // A finished call keeps its result: a repeated or late announcement
        // of the same id never sets it running again.
        if (isFinished(s.liveTools[at])) return s;
        return { ...s, liveTools: s.liveTools.map((t, i) => (i === at ? { ...t, status: e.status, args: e.args } : t)) };
      }
      return { ...s, liveTools: [...s.liveTools, tool] };
    }
    case 'tool_result': {
      const tool = s.liveTools.find((t) => t.id === e.id);
      const paths = e.changed_paths ?? [];
      const liveTools = s.liveTools.map((t) =>
        t.id === e.id ? { ...t, status: e.ok ? 'done' : 'error', summary: e.summary, changed_paths: paths } : t,
      );
      let turnArtifacts = s.turnArtifacts;
      if (e.ok && paths.length > 0) {
        const label = toolLabel(tool?.name ?? '');
        turnArtifacts = [...turnArtifacts];
        for (const path of paths) {
          if (path === '' || turnArtifacts.some((a) => a.path === path)) continue;
          turnArtifacts.push({ path, sourceToolCallId: e.id, sourceToolLabel: label });
        }
      }
      return { ...s, liveTools, turnArtifacts };
    }
    case 'turn_complete':
      return withoutPlaceholders({ ...clearedStreams(s), busy: false, retryNotice: null });
    case 'turn_cancelled':
      return withoutPlaceholders({
        ...clearedStreams(s),
        busy: false,
        retryNotice: null,
        compactionNotice: isInProgressNotice(s.compactionNotice) ? null : s.compactionNotice,
      });
    case 'turn_awaiting_user':
      return withoutPlaceholders({ ...clearedStreams(s), busy: false });
    case 'assistant_step_done':
      return clearedStreams(s);
    case 'compaction_started':
      return { ...s, compactionNotice: e.trigger === 'manual' ? NOTICE_MANUAL_STARTED : NOTICE_AUTO_STARTED };
    case 'context_compacted':
      return { ...s, compactionNotice: e.trigger === 'manual' ? NOTICE_MANUAL_DONE : NOTICE_AUTO_DONE };
    case 'error': {
      const turnError: TurnError = { message: e.message };
      if (e.code !== undefined && e.code !== null) turnError.code = e.code;
      if (e.retryable !== undefined && e.retryable !== null) turnError.retryable = e.retryable;
      if (e.detail !== undefined && e.detail !== null) turnError.detail = e.detail;
      if (e.hint !== undefined && e.hint !== null) turnError.hint = e.hint;
      return {
        ...s,
        busy: false,
        retryNotice: null,
        compactionNotice: isInProgressNotice(s.compactionNotice) ? null : s.compactionNotice,
        turnError,
      };
    }
    case 'provider_retry':
      return { ...s, retryNotice: { attempt: e.attempt, max: e.max, kind: e.code, delayMs: e.delay_ms } };
    default:
      return s;
  }
}

const KNOWN_KINDS = new Set([
  ...ACTIVITY_KINDS,
  ...TERMINAL_KINDS,
  'tool_result',
  'clarify_question',
  'provider_retry',
  'context_usage',
  'context_compacted',
  'compaction_started',
  'session_title_updated',
]);

export function reduceEvent(s: RunState, e: AgentEvent): RunState {
  if (!KNOWN_KINDS.has(e.kind)) return s;
  const next = reduceFields(s, e);
  if (TERMINAL_KINDS.has(e.kind)) return { ...next, status: 'idle' };
  if (e.kind === 'context_compacted' && e.trigger === 'manual') return { ...next, status: 'idle', busy: false };
  if (s.status === 'idle') {
    const autoCompacted = e.kind === 'context_compacted';
    if (next.busy || ACTIVITY_KINDS.has(e.kind) || autoCompacted) return { ...next, status: 'running' };
  }
  return next === s ? s : next;
}

export type RunAction =
  | { type: 'event'; sessionId: string; event: AgentEvent }
  | { type: 'busy' | 'busy_compact' | 'stopping' | 'busy_resume' | 'force_idle' | 'idle' | 'clear_compaction_notice'; sessionId: string }
  | { type: 'compaction_notice'; sessionId: string; text: string }
  | { type: 'tool_rows'; sessionId: string; rows: ReadonlyArray<{ id: string; status: string }> };

export type RunStore = Readonly<Record<string, RunState>>;

export function runStateOf(store: RunStore, sessionId: string | null): RunState {
  return (sessionId !== null && Object.hasOwn(store, sessionId) ? store[sessionId] : undefined) ?? FRESH_RUN_STATE;
}

function applyAction(s: RunState, a: RunAction): RunState {
  switch (a.type) {
    case 'event':
      return reduceEvent(s, a.event);
    case 'busy':
      return {
        ...s,
        status: 'running',
        busy: true,
        liveTools: [],
        turnArtifacts: [],
        streamingReasoning: '',
        streamingContent: '',
        turnError: null,
        retryNotice: null,
        compactionNotice: null,
      };
    case 'busy_compact':
      return { ...s, status: 'running', busy: true };
    case 'stopping':
      return { ...s, status: 'stopping', busy: true };
    case 'busy_resume':
      return { ...clearedStreams(s), status: 'running', busy: true };
    case 'force_idle':
      return FRESH_RUN_STATE;
    case 'idle':
      return { ...clearedStreams(s), status: 'idle', busy: false, liveTools: [] };
    case 'clear_compaction_notice':
      return { ...s, compactionNotice: null };
    case 'compaction_notice':
      return { ...s, compactionNotice: a.text };
    case 'tool_rows': {
      // Once the turn is over the stored rows are the truth for its cards.
      if (s.status !== 'idle') return s;
      const finished = new Map(a.rows.filter((r) => r.status === 'done' || r.status === 'error').map((r) => [r.id, r.status]));
      let changed = false;
      const liveTools = s.liveTools.map((t) => {
        const status = finished.get(t.id);
        if (status === undefined || status === t.status) return t;
        changed = true;
        return { ...t, status };
      });
      return changed ? { ...s, liveTools } : s;
    }
  }
}

export function reduceRunStore(store: RunStore, a: RunAction): RunStore {
  const before = runStateOf(store, a.sessionId);
  const after = applyAction(before, a);
  return after === before ? store : { ...store, [a.sessionId]: after };
}

export function sessionRunStatuses(store: RunStore): Record<string, RunStatus> {
  const out: Record<string, RunStatus> = {};
  for (const [id, s] of Object.entries(store)) out[id] = s.status;
  return out;
}

export function parallelAtCapacity(store: RunStore): boolean {
  return Object.values(store).filter((s) => s.status !== 'idle').length >= PARALLEL_LIMIT;
}

// The active session's view; busy follows the status, not the flag.
export function streamView(store: RunStore, activeSessionId: string | null): RunState {
  const s = runStateOf(store, activeSessionId);
  return { ...s, busy: activeSessionId !== null && s.status !== 'idle' };
}
