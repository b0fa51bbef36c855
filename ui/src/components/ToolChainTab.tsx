import { memo } from 'react';
import { formatArgsChars } from '../lib/messages';
import type { LiveTool } from '../lib/runState';
import { argsText, failedToolSummary, toolStatusText } from '../lib/toolSummary';
import { toolLabel } from '../lib/toolLabels';
import { useFollowBottom } from './useFollowBottom';

function FailedSummary({ summary }: { summary: string }) {
  const s = failedToolSummary(summary);
  if (s.busyText !== undefined) {
    return (
      <details className="tool-error">
        <summary>错误详情</summary>
        <div className="error-text">{s.busyText}</div>
      </details>
    );
  }
  return (
    <div className="tool-error">
      <div className="error-text">{s.headline}</div>
      {(s.detail || s.hint) && (
        <details>
          <summary>详情</summary>
          {s.detail && <pre className="tool-detail">{s.detail}</pre>}
          {s.hint && <p className="muted">{s.hint}</p>}
        </details>
      )}
    </div>
  );
}

// One card; the reducer keeps unchanged tools as the same objects, so only
// the card whose call changed is drawn again.
const ToolCard = memo(function ToolCard({ t, n }: { t: LiveTool; n: number }) {
  return (
    <div className="tool-card" data-status={t.status}>
      <div className="tool-head">
        <span>
          {n}. {toolLabel(t.name)}
        </span>
        <span className={`tool-status ${t.status}${t.status === 'streaming' ? ' pulse' : ''}`}>{toolStatusText(t.status)}</span>
      </div>
      {t.status === 'streaming' ? (
        <div className="muted">正在接收参数… 已收到 {formatArgsChars(t.argsChars ?? 0)}</div>
      ) : (
        <details>
          <summary>参数</summary>
          <pre className="tool-args">{argsText(t.args)}</pre>
        </details>
      )}
      {t.status === 'error' && t.summary !== undefined && <FailedSummary summary={t.summary} />}
    </div>
  );
});

export function ToolChainTab({ tools }: { tools: readonly LiveTool[] }) {
  const ref = useFollowBottom<HTMLDivElement>(tools);
  if (tools.length === 0) return <p className="muted inspector-pad">工具调用会在这里实时显示。</p>;
  return (
    <div className="tool-chain" ref={ref}>
      {tools.map((t, i) => (
        <ToolCard key={t.id} t={t} n={i + 1} />
      ))}
    </div>
  );
}
