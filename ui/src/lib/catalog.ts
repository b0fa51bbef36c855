import type { ModelInfo, SessionConfig } from './types';

function entry(
  id: string,
  label: string,
  provider: string,
  vision: boolean,
  selectable: boolean,
  availability: string,
  toggle: boolean,
  efforts: string[],
  defaultEffort: string,
  maxContext: number,
  maxOutput?: number,
): ModelInfo {
  return {
    id,
    label,
    provider,
    api_model: id,
    supports_vision: vision,
    selectable,
    availability,
    supports_thinking_toggle: toggle,
    thinking_efforts: efforts,
    default_thinking_enabled: true,
    default_thinking_effort: defaultEffort,
    max_context: maxContext,
    ...(maxOutput === undefined ? {} : { max_output_tokens: maxOutput }),
  };
}

// Mirrors the backend's list; serves lookups until list_models answers.
export const BUILTIN_MODELS: readonly ModelInfo[] = [
  entry('deepseek-flash', 'DeepSeek Flash', 'deepseek', true, true, 'available', true, ['low', 'high', 'max'], 'high', 1_000_000, 393_216),
  entry('mimo-v2.5', 'MiMo v2.5', 'mimo', true, true, 'available', true, [], 'high', 1_000_000, 131_072),
  entry('mimo-v2.5-pro', 'MiMo v2.5 Pro', 'mimo', false, true, 'available', true, [], 'high', 1_000_000, 131_072),
  entry('kimi-k3', 'Kimi K3', 'kimi', true, true, 'available', false, ['low', 'high', 'max'], 'max', 1_000_000, 1_048_576),
  entry('gemini-3.8-flash', 'Gemini 3.8 Flash', 'google', true, true, 'available', false, ['low', 'medium', 'high'], 'medium', 1_048_576, 65_536),
  entry('glm-5.3-flash', 'GLM-5.3-Flash', 'zhipu', true, true, 'available', false, ['low', 'high', 'max'], 'max', 1_000_000, 131_072),
  entry('deepseek-v4-pro', 'DeepSeek V4 Pro', 'deepseek', false, false, 'available', true, ['high', 'max'], 'high', 1_000_000, 393_216),
  entry('kimi-k2.6', 'Kimi K2.6', 'kimi', true, false, 'available', true, [], 'high', 256_000),
  entry('mimo-v2.5-pro-ultraspeed', 'MiMo v2.5 Pro Ultraspeed', 'mimo', false, false, 'retired', true, [], 'high', 1_000_000, 131_072),
];

export const MODEL_SERVICES = ['deepseek', 'mimo', 'kimi', 'google', 'zhipu'] as const;

const SERVICE_NAMES: Record<string, string> = {
  deepseek: 'DeepSeek',
  mimo: 'MiMo',
  kimi: 'Kimi',
  google: 'Google Gemini',
  zhipu: '智谱 GLM',
  tavily: 'Tavily',
};

export function serviceDisplayName(id: string): string {
  return Object.hasOwn(SERVICE_NAMES, id) ? SERVICE_NAMES[id] : id;
}

export const DEFAULT_SESSION_CONFIG: SessionConfig = {
  model: 'deepseek-flash',
  thinking_enabled: true,
  thinking_effort: 'high',
};

const EFFORTS = ['low', 'medium', 'high', 'max'];

export function canonicalModelId(id: string): string {
  return id === 'deepseek-v4-flash' ? 'deepseek-flash' : id;
}

export function lookupModel(id: string, models: readonly ModelInfo[]): ModelInfo | undefined {
  const key = canonicalModelId(id);
  return models.find((m) => m.id === key) ?? BUILTIN_MODELS.find((m) => m.id === key);
}

export function supportsVision(id: string, models: readonly ModelInfo[]): boolean {
  return lookupModel(id, models)?.supports_vision === true;
}

// The catalogue that decides: the backend's once it has answered.
export function catalogueOf(models: readonly ModelInfo[]): readonly ModelInfo[] {
  return models.length > 0 ? models : BUILTIN_MODELS;
}

export function selectableModels(models: readonly ModelInfo[]): ModelInfo[] {
  return catalogueOf(models).filter((m) => m.selectable);
}

export function visionModelLabels(models: readonly ModelInfo[]): string {
  return selectableModels(models)
    .filter((m) => m.supports_vision)
    .map((m) => m.label)
    .join('、');
}

// A stored configuration counts only when every field is well-formed and its
// model can still be chosen.
export function validateStoredConfig(value: unknown, models: readonly ModelInfo[]): SessionConfig {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return { ...DEFAULT_SESSION_CONFIG };
  const v = value as Record<string, unknown>;
  if (typeof v.model !== 'string' || typeof v.thinking_enabled !== 'boolean') return { ...DEFAULT_SESSION_CONFIG };
  if (typeof v.thinking_effort !== 'string' || !EFFORTS.includes(v.thinking_effort)) return { ...DEFAULT_SESSION_CONFIG };
  const model = canonicalModelId(v.model);
  if (!selectableModels(models).some((m) => m.id === model)) return { ...DEFAULT_SESSION_CONFIG };
  return { model, thinking_enabled: v.thinking_enabled, thinking_effort: v.thinking_effort };
}

// After list_models: the pending configuration survives only when its model
// is one the backend knows.
export function revalidatePendingConfig(config: SessionConfig, models: readonly ModelInfo[]): SessionConfig {
  if (models.length === 0) return config;
  const model = canonicalModelId(config.model);
  return models.some((m) => m.id === model) ? { ...config, model } : { ...DEFAULT_SESSION_CONFIG };
}

export function modelSummary(config: SessionConfig, models: readonly ModelInfo[]): string {
  const info = lookupModel(config.model, models);
  if (!info) return config.model;
  if (info.availability === 'retired') return `${info.label} · 已不可调用`;
  if (info.supports_thinking_toggle && !config.thinking_enabled) return `${info.label} · 思考关闭`;
  if (info.thinking_efforts.length > 0) return `${info.label} · ${config.thinking_effort}`;
  return info.label;
}

export function modelDefaults(info: ModelInfo): SessionConfig {
  return {
    model: info.id,
    thinking_enabled: info.default_thinking_enabled,
    thinking_effort: info.default_thinking_effort,
  };
}

// The configuration for the next session when there is no active one.
export function nextPendingConfig(
  current: SessionConfig,
  change: Partial<SessionConfig>,
  models: readonly ModelInfo[],
): SessionConfig {
  if (change.model !== undefined && canonicalModelId(change.model) !== canonicalModelId(current.model)) {
    const info = models.find((m) => m.id === canonicalModelId(change.model!));
    if (info) return { ...modelDefaults(info), ...change };
  }
  return { ...current, ...change };
}

// Services with selectable models, in order of first appearance.
export function servicesWithModels(models: readonly ModelInfo[]): string[] {
  const out: string[] = [];
  for (const m of selectableModels(models)) if (!out.includes(m.provider)) out.push(m.provider);
  return out;
}
