import type { Workspace } from '../workspace/Workspace';
import { KeyIcon, LogoIcon } from './icons';
import { useTheme } from './ThemeProvider';

export function Header({ ws }: { ws: Workspace }) {
  const noKey = !ws.keys.anyModelKey;
  const { theme, toggleTheme } = useTheme();
  // The tooltips are the page's own: the window's would stay on top of the
  // drawer a click opens, for as long as the pointer rests. None while a
  // drawer covers the buttons.
  const covered = ws.notices.credentialsOpen || ws.notices.settingsOpen;
  return (
    <header className="app-header">
      <span className="logo" aria-hidden="true">
        <LogoIcon />
      </span>
      <span className="product" role="heading" aria-level={1}>
        Pennorak
      </span>
      {noKey && !ws.notices.credentialsHintDismissed && (
        <span className="key-hint">
          尚未配置模型 API Key，发送前需先配置。
          <button type="button" className="link" onClick={() => ws.notices.openCredentials()}>
            去配置
          </button>
          <button type="button" className="icon" aria-label="关闭提醒" onClick={() => ws.notices.dismissCredentialsHint()}>
            ×
          </button>
        </span>
      )}
      <span className="spacer" />
      <button type="button" className="icon header-btn" data-tip={covered ? undefined : '密钥与服务'} aria-label="打开密钥与服务" onClick={() => ws.notices.openCredentials()}>
        <KeyIcon />
        {noKey && <span className="dot amber" />}
      </button>
      <button type="button" className="icon header-btn" data-tip={covered ? undefined : '设置'} aria-label="打开设置" onClick={() => ws.notices.setSettingsOpen(true)}>
        ⚙
      </button>
      <button
        type="button"
        className="icon header-btn"
        aria-label={theme === 'light' ? '切换到深色模式' : '切换到浅色模式'}
        onClick={toggleTheme}
      >
        {theme === 'light' ? '☀' : '☽'}
      </button>
    </header>
  );
}
