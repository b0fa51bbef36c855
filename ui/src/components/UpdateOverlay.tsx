import { useSyncExternalStore } from 'react';
import { progressPercent, updateProgress } from '../lib/updateProgress';

const R = 28;
const C = 2 * Math.PI * R;

export function UpdateOverlay() {
  const p = useSyncExternalStore(updateProgress.subscribe, updateProgress.get);
  if (p.phase === 'idle') return null;
  const pct = p.phase === 'downloading' ? progressPercent(p) : null;
  const spinning = pct === null;
  const dash = spinning ? C * 0.75 : (C * pct) / 100;
  return (
    <div className="update-overlay" role="dialog" aria-modal="true" aria-label="正在更新">
      <div className="update-box">
        <svg width="72" height="72" viewBox="0 0 72 72" className={spinning ? 'spin' : undefined} aria-hidden="true">
          <circle cx="36" cy="36" r={R} fill="none" stroke="var(--border)" strokeWidth="6" />
          <circle
            cx="36"
            cy="36"
            r={R}
            fill="none"
            stroke="var(--accent)"
            strokeWidth="6"
            strokeDasharray={`${dash} ${C}`}
            transform="rotate(-90 36 36)"
          />
        </svg>
        {p.phase === 'installing' ? (
          <>
            <div className="strong">正在安装</div>
            <div className="muted">即将重启</div>
          </>
        ) : (
          <>
            <div className="strong">正在下载</div>
            <div className="muted">v{p.version}</div>
            {pct !== null && <div>{pct}%</div>}
          </>
        )}
      </div>
    </div>
  );
}
