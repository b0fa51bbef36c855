import 'katex/dist/katex.min.css';
import './styles.css';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { applyTheme, ThemeProvider } from './components/ThemeProvider';
import { applyScale, readStoredScale, UiScaleProvider } from './components/UiScaleProvider';
import { readTheme } from './lib/prefs';
import { safeStorage } from './lib/storage';

// Theme and zoom are applied before the first paint so the page never flashes.
applyTheme(readTheme(safeStorage));
applyScale(readStoredScale());

createRoot(document.getElementById('root')!).render(
  <ThemeProvider>
    <UiScaleProvider>
      <App />
    </UiScaleProvider>
  </ThemeProvider>,
);
