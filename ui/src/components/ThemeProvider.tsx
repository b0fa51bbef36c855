import githubDark from 'highlight.js/styles/github-dark.css?url';
import githubLight from 'highlight.js/styles/github.css?url';
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { KEY_THEME, readTheme } from '../lib/prefs';
import { safeStorage } from '../lib/storage';

export type Theme = 'light' | 'dark';

interface ThemeValue {
  theme: Theme;
  toggleTheme: () => void;
}

export const HLJS_LINK_ID = 'pennorak-hljs-theme';

// Colour variables follow data-theme; code blocks follow the linked sheet.
export function applyTheme(theme: Theme): void {
  document.documentElement.dataset.theme = theme;
  let link = document.getElementById(HLJS_LINK_ID) as HTMLLinkElement | null;
  if (!link) {
    link = document.createElement('link');
    link.id = HLJS_LINK_ID;
    link.rel = 'stylesheet';
    document.head.append(link);
  }
  const href = theme === 'dark' ? githubDark : githubLight;
  if (link.getAttribute('href') !== href) link.setAttribute('href', href);
}

const ThemeContext = createContext<ThemeValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<Theme>(() => readTheme(safeStorage));
  useEffect(() => applyTheme(theme), [theme]);
  const toggleTheme = useCallback(() => {
    setTheme((t) => {
      const next = t === 'light' ? 'dark' : 'light';
      safeStorage.setItem(KEY_THEME, next);
      return next;
    });
  }, []);
  const value = useMemo(() => ({ theme, toggleTheme }), [theme, toggleTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const v = useContext(ThemeContext);
  if (!v) throw new Error('useTheme must be used within ThemeProvider');
  return v;
}
