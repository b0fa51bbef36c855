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

  const choose = (id: Tab) => {
    manual.current = true;
    setTab(id);
  };
  const onTabKey = (e: React.KeyboardEvent) => {
    const at = TABS.findIndex((t) => t.id === tab);
    const to =
      e.key === 'ArrowRight' ? (at + 1) % TABS.length
      : e.key === 'ArrowLeft' ? (at + TABS.length - 1) % TABS.length
      : e.key === 'Home' ? 0
      : e.key === 'End' ? TABS.length - 1
      : -1;
    if (to < 0) return;
    e.preventDefault();
    choose(TABS[to].id);
    document.getElementById(`inspector-tab-${TABS[to].id}`)?.focus();
  };

  return (
    <aside className="inspector" aria-label="检查器">
      <div className="inspector-tabs" role="tablist" aria-label="检查器" onKeyDown={onTabKey}>
        {TABS.map((t) => (
          <button
            key={t.id}
            id={`inspector-tab-${t.id}`}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            aria-controls={`inspector-panel-${t.id}`}
            // One tab stop for the row; the arrow keys move between tabs.
            tabIndex={tab === t.id ? 0 : -1}
            className={`inspector-tab${tab === t.id ? ' selected' : ''}`}
            onClick={() => choose(t.id)}
          >
            <span className="tab-label" title={t.label}>
              {t.label}
            </span>
            {t.id === 'artifacts' && artifacts.length > 0 && <span className="badge">{artifacts.length}</span>}
          </button>
        ))}
      </div>
      <div className="inspector-body" id="inspector-panel-files" role="tabpanel" aria-labelledby="inspector-tab-files" hidden={tab !== 'files'}>
        <FilesTab ws={ws} />
      </div>
      <div className="inspector-body" id="inspector-panel-toolchain" role="tabpanel" aria-labelledby="inspector-tab-toolchain" hidden={tab !== 'toolchain'}>
        <ToolChainTab tools={tools} />
      </div>
      <div className="inspector-body" id="inspector-panel-artifacts" role="tabpanel" aria-labelledby="inspector-tab-artifacts" hidden={tab !== 'artifacts'}>
        <ArtifactsTab projectId={ws.projects.activeProjectId} artifacts={artifacts} />
      </div>
    </aside>
  );
}
