import { validateStoredConfig } from './catalog';
import { isPlainObject, readJson, type KeyValueStore } from './storage';
import type { ModelInfo, SessionConfig } from './types';

export const KEY_THEME = 'pennorak-theme';
export const KEY_UI_SCALE = 'pennorak-ui-scale';
export const KEY_LAST_SESSION_CONFIG = 'pennorak-last-session-config';
export const KEY_LAST_WORKSPACE = 'pennorak-last-active-workspace';
export const KEY_SESSION_ORDER = 'pennorak-session-order';
export const LAYOUT_GROUP_ID = 'pennorak-layout-main';
export const LAYOUT_PANEL_IDS = ['sidebar', 'chat', 'right'] as const;
export const KEY_LAYOUT = ['react-resizable-panels', LAYOUT_GROUP_ID, ...LAYOUT_PANEL_IDS].join(':');
export const LAYOUT_RESET_EVENT = 'pennorak-workspace-layout-reset';
export const LEGACY_KEYS = ['pennorak-inspector-tab', 'react-resizable-panels:pennorak-layout-right:toolchain:files'];

export function removeLegacyKeys(store: KeyValueStore): void {
  for (const key of LEGACY_KEYS) store.removeItem(key);
}

export function readTheme(store: KeyValueStore): 'light' | 'dark' {
  return store.getItem(KEY_THEME) === 'dark' ? 'dark' : 'light';
}

export function readLastSessionConfig(store: KeyValueStore, models: readonly ModelInfo[]): SessionConfig {
  return validateStoredConfig(readJson(store, KEY_LAST_SESSION_CONFIG), models);
}

export function writeLastSessionConfig(store: KeyValueStore, config: SessionConfig): void {
  store.setItem(
    KEY_LAST_SESSION_CONFIG,
    JSON.stringify({ model: config.model, thinking_enabled: config.thinking_enabled, thinking_effort: config.thinking_effort }),
  );
}

export interface StoredWorkspace {
  projectId: string;
  sessionId?: string;
}

function nonBlank(v: unknown): v is string {
  return typeof v === 'string' && v.trim() !== '';
}

export function readLastWorkspace(store: KeyValueStore): StoredWorkspace | null {
  const v = readJson(store, KEY_LAST_WORKSPACE);
  if (!isPlainObject(v) || !nonBlank(v.projectId)) return null;
  return nonBlank(v.sessionId) ? { projectId: v.projectId, sessionId: v.sessionId } : { projectId: v.projectId };
}

export function writeLastWorkspace(store: KeyValueStore, projectId: string, sessionId: string | null): void {
  store.setItem(KEY_LAST_WORKSPACE, JSON.stringify(sessionId ? { projectId, sessionId } : { projectId }));
}

export type RestoreDecision =
  | { kind: 'none' }
  | { kind: 'select'; projectId: string; sessionId?: string }
  | { kind: 'forget' };

// What the start-up does with the stored workspace once the projects are listed.
export function decideRestore(stored: StoredWorkspace | null, projectIds: readonly string[]): RestoreDecision {
  if (!stored || projectIds.length === 0) return { kind: 'none' };
  if (!projectIds.includes(stored.projectId)) return { kind: 'forget' };
  return { kind: 'select', projectId: stored.projectId, sessionId: stored.sessionId };
}

export function validLayout(v: unknown): boolean {
  if (!isPlainObject(v)) return false;
  return LAYOUT_PANEL_IDS.every((id) => {
    const n = v[id];
    return typeof n === 'number' && Number.isFinite(n) && n >= 0;
  });
}

// The panel library's storage: a bad saved layout is dropped so the defaults apply.
export function layoutStorage(store: KeyValueStore): Pick<Storage, 'getItem' | 'setItem'> {
  return {
    getItem(key: string) {
      const text = store.getItem(key);
      if (text === null || key !== KEY_LAYOUT) return text;
      let parsed: unknown;
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = undefined;
      }
      if (validLayout(parsed)) return text;
      store.removeItem(key);
      return null;
    },
    setItem(key: string, value: string) {
      store.setItem(key, value);
    },
  };
}
