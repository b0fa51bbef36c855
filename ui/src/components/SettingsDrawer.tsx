import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { invoke } from '../ipc';
import { serviceDisplayName } from '../lib/catalog';
import { updateProgress } from '../lib/updateProgress';
import { APP_VERSION, isNewerVersion } from '../lib/version';
import { scalePercent } from '../lib/zoom';
import type { Workspace } from '../workspace/Workspace';
import { Drawer } from './Drawer';
import { useUiScale } from './UiScaleProvider';

interface ProviderBalance {
  provider: string;
  display: string;
}

const BALANCE_SERVICES = ['deepseek', 'kimi'] as const;

export function SettingsDrawer({
  ws,
  onUpdate,
  onResetLayout,
}: {
  ws: Workspace;
  onUpdate: () => Promise<void>;
  onResetLayout: () => void;
}) {
  const { scale, setScale } = useUiScale();
  const [latest, setLatest] = useState<string | null | undefined>(undefined);
  const [updating, setUpdating] = useState(false);
  const progress = useSyncExternalStore(updateProgress.subscribe, updateProgress.get);
  const [balances, setBalances] = useState<ProviderBalance[] | null | undefined>(undefined);
  const balanceTicket = useRef(0);

  useEffect(() => {
    let live = true;
    invoke<string | null>('fetch_latest_release_version')
      .then((v) => live && setLatest(typeof v === 'string' ? v : null))
      .catch(() => live && setLatest(null));
    return () => {
      live = false;
    };
  }, []);

  const withBalance = BALANCE_SERVICES.filter((s) => ws.keys.apiKeyStatus[s] === true);
  const keyState = JSON.stringify(ws.keys.apiKeyStatus) + String(ws.keys.tavilyHasKey);
  useEffect(() => {
    if (withBalance.length === 0) return;
    const mine = ++balanceTicket.current;
    setBalances(undefined);
    invoke<ProviderBalance[]>('fetch_provider_balances')
      .then((rows) => mine === balanceTicket.current && setBalances(Array.isArray(rows) ? rows : []))
      .catch(() => mine === balanceTicket.current && setBalances(null));
  }, [keyState]); // eslint-disable-line react-hooks/exhaustive-deps

  const newer = typeof latest === 'string' && isNewerVersion(latest, APP_VERSION);
  const busy = updating || progress.phase !== 'idle';
  const startUpdate = async () => {
    setUpdating(true);
    try {
      await onUpdate();
    } catch (e) {
      console.error('[pennorak] update:', e);
    } finally {
      setUpdating(false);
    }
  };

  return (
    <Drawer title="设置" backdropLabel="关闭设置" onClose={() => ws.notices.setSettingsOpen(false)} testId="settings-drawer">
      <section className="settings-section">
        <div className="settings-line">
          <span>当前版本</span>
          <span>{APP_VERSION}</span>
        </div>
        <div className="settings-line">
          <span>最新版本</span>
          <span data-testid="latest-version">{latest === undefined ? '…' : latest === null ? '—' : latest}</span>
          {newer && (
            <button type="button" className="primary" disabled={busy} onClick={() => void startUpdate()}>
              {busy ? '更新中…' : '更新'}
            </button>
          )}
        </div>
      </section>
      <section className="settings-section">
        <h3>界面缩放</h3>
        <div className="settings-line">
          <input
            type="range"
            aria-label="界面缩放"
            min={1}
            max={2}
            step={0.2}
            value={scale}
            onChange={(e) => setScale(Number(e.target.value))}
          />
          <span data-testid="zoom-percent">{scalePercent(scale)}</span>
        </div>
      </section>
      <section className="settings-section">
        <h3>工作区布局</h3>
        <button type="button" onClick={onResetLayout}>
          恢复默认布局
        </button>
      </section>
      {withBalance.length > 0 && (
        <section className="settings-section">
          <h3>账户余额</h3>
          {withBalance.map((s) => (
            <div key={s} className="settings-line">
              <span>{serviceDisplayName(s)}</span>
              <span>
                {balances === undefined ? '…' : (balances?.find((b) => b.provider === s)?.display ?? '—')}
              </span>
            </div>
          ))}
        </section>
      )}
    </Drawer>
  );
}
