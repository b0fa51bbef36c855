// Records as the backend answers them (field names as on the wire).

export interface Project {
  id: string;
  name: string;
  root_path: string;
  created_at: string;
}

export interface Session {
  id: string;
  project_id: string;
  title: string;
  model: string;
  thinking_enabled: boolean;
  thinking_effort: string;
  created_at: string;
  updated_at: string;
  autotitle_llm_done?: boolean;
  title_user_edited?: boolean;
}

export interface MessageRecord {
  id: string;
  session_id: string;
  role: string;
  content: string | null;
  reasoning_content: string | null;
  tool_call_id: string | null;
  seq: number;
  created_at: string;
  archived?: boolean;
  attachments_json?: string | null;
}

export interface ToolCallRecord {
  id: string;
  message_id: string;
  name: string;
  args_json: string;
  result_json: string | null;
  status: string;
  duration_ms: number;
  created_at: string;
}

export interface ClarifyPendingRecord {
  session_id: string;
  turn_id: string;
  tool_call_id: string;
  question_json: string;
  created_at: string;
}

export interface MessageList {
  messages: MessageRecord[];
  tool_calls: ToolCallRecord[];
  clarify_pending: ClarifyPendingRecord | null;
}

export interface ModelInfo {
  id: string;
  label: string;
  provider: string;
  api_model?: string;
  supports_vision: boolean;
  selectable: boolean;
  availability: string;
  supports_thinking_toggle: boolean;
  thinking_efforts: string[];
  default_thinking_enabled: boolean;
  default_thinking_effort: string;
  max_context: number;
  max_output_tokens?: number;
}

// The model settings of a session, also chosen before one exists.
export type SessionConfig = Pick<Session, 'model' | 'thinking_enabled' | 'thinking_effort'>;

export interface ContextUsage {
  used_tokens: number;
  max_tokens: number;
  ratio: number;
}

export interface Attachment {
  path: string;
  mime: string;
}
