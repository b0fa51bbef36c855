import { isPlainObject } from './storage';

export interface ClarifyOption {
  id: string;
  label: string;
  hint?: string;
}

export interface ClarifyQuestion {
  id: string;
  kind: string;
  prompt: string;
  description?: string;
  options: ClarifyOption[];
  allow_custom: boolean;
  custom_placeholder?: string;
  min_selections: number;
  max_selections?: number;
  brief?: unknown;
  preview_markdown?: string;
  changelog_summary?: string;
}

export interface WaitingClarify {
  toolCallId: string;
  question: ClarifyQuestion;
}

const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

// Only a question with an id, a kind and a prompt is shown.
export function normalizeQuestion(v: unknown): ClarifyQuestion | null {
  if (!isPlainObject(v)) return null;
  const id = str(v.id);
  const kind = str(v.kind);
  const prompt = str(v.prompt);
  if (!id || !kind || !prompt) return null;
  const options: ClarifyOption[] = [];
  if (Array.isArray(v.options)) {
    for (const o of v.options) {
      if (!isPlainObject(o) || typeof o.id !== 'string') continue;
      const label = str(o.label) ?? o.id;
      const hint = str(o.hint);
      options.push(hint === undefined ? { id: o.id, label } : { id: o.id, label, hint });
    }
  }
  const q: ClarifyQuestion = {
    id,
    kind,
    prompt,
    options,
    allow_custom: typeof v.allow_custom === 'boolean' ? v.allow_custom : true,
    min_selections: num(v.min_selections) ?? 1,
  };
  const optional = {
    description: str(v.description),
    custom_placeholder: str(v.custom_placeholder),
    max_selections: num(v.max_selections),
    preview_markdown: str(v.preview_markdown),
    changelog_summary: str(v.changelog_summary),
  };
  for (const [k, val] of Object.entries(optional)) if (val !== undefined) (q as unknown as Record<string, unknown>)[k] = val;
  if (v.brief !== undefined) q.brief = v.brief;
  return q;
}

export function parseQuestionText(text: string | null | undefined): ClarifyQuestion | null {
  if (typeof text !== 'string') return null;
  try {
    return normalizeQuestion(JSON.parse(text));
  } catch {
    return null;
  }
}

export function isConfirmKind(kind: string): boolean {
  return kind === 'confirm_brief' || kind === 'confirm_agents_md';
}

// Kinds the card does not know behave as single choice.
export function effectiveKind(kind: string): 'single' | 'multi' | 'text' | 'confirm_brief' | 'confirm_agents_md' {
  return kind === 'multi' || kind === 'text' || isConfirmKind(kind) ? (kind as 'multi') : 'single';
}

export function isAnswerValid(q: ClarifyQuestion, selected: readonly string[], customText: string): boolean {
  const custom = customText.trim() !== '';
  switch (effectiveKind(q.kind)) {
    case 'text':
      return custom;
    case 'confirm_brief':
    case 'confirm_agents_md':
      return selected.includes('confirm') || custom;
    case 'multi': {
      const n = selected.length + (custom ? 1 : 0);
      return n >= q.min_selections && (q.max_selections === undefined || n <= q.max_selections);
    }
    default:
      return selected.length === 1 || custom;
  }
}

export function helpText(q: ClarifyQuestion): string {
  if (effectiveKind(q.kind) === 'multi' && q.max_selections !== undefined)
    return `可选 ${q.min_selections}-${q.max_selections} 项`;
  return '可选择预设项，也可自定义';
}

export function customPlaceholder(q: ClarifyQuestion): string {
  if (q.custom_placeholder !== undefined) return q.custom_placeholder;
  return isConfirmKind(q.kind) ? '如需修改，请写下修改意见' : '其他 / 自定义回答';
}

const BRIEF_WRAPPERS = ['创作简报', '【创作简报】', 'brief', 'summary', '创作简报摘要', 'creation_brief'];

function valueText(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (Array.isArray(v)) return v.map(valueText).filter((t) => t !== '').join('、');
  if (isPlainObject(v)) {
    const lines = Object.entries(v)
      .map(([k, x]) => [k, valueText(x)] as const)
      .filter(([, t]) => t !== '')
      .map(([k, t]) => `${k}：${t}`);
    return lines.length > 0 ? lines.join('\n') : JSON.stringify(v, null, 2);
  }
  return '';
}

// Rows of a confirm_brief card; null when the brief does not reduce to rows
// (the card then shows none).
export function normalizeBrief(brief: unknown): Array<[string, string]> | null {
  if (!isPlainObject(brief)) return null;
  let entries = Object.entries(brief);
  if (entries.length === 1) {
    const [key, inner] = entries[0];
    if (BRIEF_WRAPPERS.includes(key.trim().toLowerCase())) {
      if (isPlainObject(inner)) entries = Object.entries(inner);
    }
  }
  const rows = entries.map(([k, v]) => [k, valueText(v)] as [string, string]).filter(([, t]) => t !== '');
  return rows.length > 0 ? rows : null;
}

export interface Span {
  text: string;
  bold: boolean;
}

// Option labels and hints: only **bold** spans are marked up.
export function boldSpans(text: string): Span[] {
  const out: Span[] = [];
  const re = /\*\*(.+?)\*\*/g;
  let last = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    if (m.index > last) out.push({ text: text.slice(last, m.index), bold: false });
    out.push({ text: m[1], bold: true });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last), bold: false });
  return out;
}
