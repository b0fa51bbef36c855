// The page's global keys, decoded from a key event.

export type ShortcutAction = 'zoomIn' | 'zoomOut' | 'zoomReset' | 'palette' | 'newSession' | 'addProject';

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  isComposing?: boolean;
}

export function isMacPlatform(platform: string): boolean {
  return platform.includes('Mac');
}

export function shortcutHint(letter: string, mac: boolean): string {
  return `${mac ? '⌘' : 'Ctrl+'}${letter}`;
}

export function decodeShortcut(e: KeyLike, mac: boolean, paletteOpen: boolean): ShortcutAction | null {
  if (e.isComposing) return null;
  const mod = mac ? e.metaKey : e.ctrlKey;
  if (!mod) return null;
  const key = e.key;
  if (!e.altKey && (key === '=' || key === '+' || e.code === 'NumpadAdd')) return 'zoomIn';
  if (!e.altKey && (key === '-' || key === '_')) return 'zoomOut';
  if (!e.altKey && !e.shiftKey && key === '0') return 'zoomReset';
  const lower = key.toLowerCase();
  if (paletteOpen) return lower === 'k' ? 'palette' : null;
  if (lower === 'k' && !e.shiftKey && !e.altKey) return 'palette';
  if (lower === 'n') return 'newSession';
  if (lower === 'o') return 'addProject';
  return null;
}
