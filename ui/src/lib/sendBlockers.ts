import { lookupModel, serviceDisplayName } from './catalog';
import { LIMIT_TEXT } from './runState';
import type { ModelInfo } from './types';

export type SendBlocker =
  | { kind: 'no_project' }
  | { kind: 'parallel_limit' }
  | { kind: 'clarify_pending' }
  | { kind: 'unavailable_model'; message: string }
  | { kind: 'no_api_key'; provider: string };

export const UNKNOWN_MODEL_TEXT = '未知模型无法发送，请新建会话。';
export const RETIRED_MODEL_TEXT = '该模型已不可调用。请新建会话选择 MiMo v2.5 Pro。';

export interface SendCheck {
  activeProjectId: string | null;
  parallelAtCapacity: boolean;
  model: string;
  models: readonly ModelInfo[];
  apiKeyStatus: Readonly<Record<string, boolean>>;
}

// First failing rule wins.
export function checkSendPreconditions(c: SendCheck): SendBlocker | null {
  if (c.activeProjectId === null) return { kind: 'no_project' };
  if (c.parallelAtCapacity) return { kind: 'parallel_limit' };
  const info = lookupModel(c.model, c.models);
  if (!info) return { kind: 'unavailable_model', message: UNKNOWN_MODEL_TEXT };
  if (info.availability === 'retired') return { kind: 'unavailable_model', message: RETIRED_MODEL_TEXT };
  if (c.apiKeyStatus[info.provider] !== true) return { kind: 'no_api_key', provider: info.provider };
  return null;
}

export function blockerText(b: SendBlocker): string {
  switch (b.kind) {
    case 'no_project':
      return '请先选择或创建项目目录';
    case 'parallel_limit':
      return LIMIT_TEXT;
    case 'clarify_pending':
      return '请先完成当前澄清问题，再发送新消息';
    case 'unavailable_model':
      return b.message;
    case 'no_api_key':
      return `请先配置 ${serviceDisplayName(b.provider)} API Key`;
  }
}

export function isCompactCommand(text: string): boolean {
  return text.trim() === '/compact';
}
