import { useEffect, useRef, useState } from 'react';
import type { Workspace } from '../workspace/Workspace';
import { ArtifactsTab } from './ArtifactsTab';
import { FilesTab } from './FilesTab';
import { ToolChainTab } from './ToolChainTab';

type Tab = 'files' | 'toolchain' | 'artifacts';

const TABS: { id: Tab; label: string }[] = [
  { id: 'files', label: '项目文件' },
  { id: 'toolchain', label: '工具调用链' },
  { id: 'artifacts', label: '构建产物' },
];

export function Inspector({ ws }: { ws: Workspace }) {
  const [tab, setTab] = useState<Tab>('files');
  const manual = useRef(false);
  const switched = useRef(false);
  const tools = ws.runs.stream.liveTools;
  const artifacts = ws.runs.stream.turnArtifacts;

  // Every send or session change starts a new turn for the two records.
  useEffect(() => {
    manual.current = false;
    switched.current = false;
  }, [ws.turn.inspectorTurnNonce, ws.projects.activeSessionId]);

  // Tools of the running turn: a fast step may finish before it is ever
  // drawn as running, so any tool of the turn counts.
  const working = ws.runs.stream.busy && tools.length > 0;
  useEffect(() => {
    if (working && tab !== 'toolchain' && !manual.current && !switched.current) {
      switched.current = true;
      setTab('toolchain');
    }
  }, [working, tab]);

  return (
    <aside className="inspector" aria-label="检查器">
      <div className="inspector-tabs" role="tablist">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            className={`inspector-tab${tab === t.id ? ' selected' : ''}`}
            onClick={() => {
              manual.current = true;
              setTab(t.id);
            }}
          >
            <span className="tab-label" title={t.label}>
              {t.label}
            </span>
            {t.id === 'artifacts' && artifacts.length > 0 && <span className="badge">{artifacts.length}</span>}
          </button>
        ))}
      </div>
      <div className="inspector-body" hidden={tab !== 'files'}>
        <FilesTab ws={ws} />
      </div>
      <div className="inspector-body" hidden={tab !== 'toolchain'}>
        <ToolChainTab tools={tools} />
      </div>
      <div className="inspector-body" hidden={tab !== 'artifacts'}>
        <ArtifactsTab projectId={ws.projects.activeProjectId} artifacts={artifacts} />
      </div>
    </aside>
  );
}
