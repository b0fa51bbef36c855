import type { MessageRecord } from './types';

// The payloads of "agent-event", tagged by kind.
interface Ids {
  session_id: string;
  turn_id: string;
}
export type AgentEvent =
  | ({ kind: 'reasoning_token'; delta: string } & Ids)
  | ({ kind: 'content_token'; delta: string } & Ids)
  | ({ kind: 'tool_call_stream'; index: number; name: string; args_chars: number } & Ids)
  | ({ kind: 'tool_call'; id: string; name: string; args: unknown; status: string; index?: number } & Ids)
  | ({ kind: 'tool_result'; id: string; ok: boolean; summary: string; duration_ms: number; changed_paths?: string[] } & Ids)
  | ({ kind: 'turn_complete' } & Ids)
  | ({ kind: 'turn_cancelled' } & Ids)
  | ({ kind: 'turn_awaiting_user' } & Ids)
  | ({ kind: 'clarify_question'; tool_call_id: string; question: unknown } & Ids)
  | ({ kind: 'assistant_step_done'; message: MessageRecord } & Ids)
  | ({ kind: 'error'; message: string; code?: string; retryable?: boolean; detail?: string; hint?: string } & Ids)
  | ({ kind: 'provider_retry'; attempt: number; max: number; code: string; delay_ms: number } & Ids)
  | { kind: 'context_usage'; session_id: string; used_tokens: number; max_tokens: number; ratio: number }
  | { kind: 'context_compacted'; session_id: string; before_tokens: number; after_tokens: number; trigger: string }
  | { kind: 'compaction_started'; session_id: string; trigger: string }
  | { kind: 'session_title_updated'; session_id: string; title: string };

export const TERMINAL_KINDS = new Set(['turn_complete', 'turn_cancelled', 'turn_awaiting_user', 'error']);

export function isAgentEvent(v: unknown): v is AgentEvent {
  return (
    typeof v === 'object' &&
    v !== null &&
    typeof (v as { kind?: unknown }).kind === 'string' &&
    typeof (v as { session_id?: unknown }).session_id === 'string'
  );
}
