import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { KEY_UI_SCALE } from '../lib/prefs';
import { safeStorage } from '../lib/storage';
import { normalizeScale, SCALE_STEP } from '../lib/zoom';
import { setWebviewZoom } from '../shell';

interface UiScaleValue {
  scale: number;
  setScale: (v: number) => void;
  zoomIn: () => void;
  zoomOut: () => void;
  resetScale: () => void;
}

export function readStoredScale(): number {
  return normalizeScale(safeStorage.getItem(KEY_UI_SCALE));
}

// Stores the normalised factor and hands it to the shell.
export function applyScale(v: unknown): number {
  const scale = normalizeScale(v);
  safeStorage.setItem(KEY_UI_SCALE, String(scale));
  setWebviewZoom(scale).catch((e) => console.error('[pennorak] zoom:', e));
  return scale;
}

const UiScaleContext = createContext<UiScaleValue | null>(null);

export function UiScaleProvider({ children }: { children: ReactNode }) {
  const [scale, setState] = useState(readStoredScale);
  const setScale = useCallback((v: number) => setState(applyScale(v)), []);
  const zoomIn = useCallback(() => setState((s) => applyScale(s + SCALE_STEP)), []);
  const zoomOut = useCallback(() => setState((s) => applyScale(s - SCALE_STEP)), []);
  const resetScale = useCallback(() => setState(applyScale(1)), []);
  const value = useMemo(() => ({ scale, setScale, zoomIn, zoomOut, resetScale }), [scale, setScale, zoomIn, zoomOut, resetScale]);
  return <UiScaleContext.Provider value={value}>{children}</UiScaleContext.Provider>;
}

export function useUiScale(): UiScaleValue {
  const v = useContext(UiScaleContext);
  if (!v) throw new Error('useUiScale must be used within UiScaleProvider');
  return v;
}
