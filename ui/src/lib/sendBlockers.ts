import { lookupModel, serviceDisplayName } from './catalog';
import { LIMIT_TEXT } from './runState';
import type { ModelInfo } from './types';

export type SendBlocker =
  | { kind: 'no_project' }
  | { kind: 'parallel_limit' }
  | { kind: 'clarify_pending' }
  | { kind: 'unavailable_model'; message: string }
  | { kind: 'no_api_key'; provider: string }
  // The backend cannot be reached, or no longer takes this page.
  | { kind: 'offline' }
  | { kind: 'stale_page' };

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
    case 'offline':
      return '与后台的连接已断开，消息未发送，输入的内容已保留。连接恢复后请再发送。';
    case 'stale_page':
      return '消息未发送：本页面已失效（程序已重新启动）。请复制输入的内容，再从程序新打印的地址重新打开页面。';
  }
}

export function isCompactCommand(text: string): boolean {
  return text.trim() === '/compact';
}
