import { useEffect, useRef, useState } from 'react';
import { modelSummary } from '../lib/catalog';
import { contextLevel, contextPercent } from '../lib/messages';
import type { Workspace } from '../workspace/Workspace';
import { ModelFlyout } from './ModelFlyout';

const AGENTS_MD: Record<string, { label: string; tip: string; dot: string }> = {
  loading: { label: '正在扫描项目文件…', tip: '正在索引项目文件，稍候…', dot: 'amber pulse' },
  missing: { label: '未配置 AGENTS.md', tip: '项目根尚无 AGENTS.md。输入 /init 或在斜杠菜单「命令」中选择。', dot: 'ring' },
  loaded: { label: '已加载 AGENTS.md', tip: '项目根 AGENTS.md 已就绪，Agent 每轮对话会自动注入其中的配置。', dot: 'green glow' },
};

export function ContextBar({ ws, flyoutOpen, setFlyoutOpen }: { ws: Workspace; flyoutOpen: boolean; setFlyoutOpen: (open: boolean) => void }) {
  const trigger = useRef<HTMLButtonElement>(null);
  const [projectsOpen, setProjectsOpen] = useState(false);
  const projectsRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!projectsOpen) return;
    const close = (e: PointerEvent) => {
      if (!projectsRef.current?.contains(e.target as Node)) setProjectsOpen(false);
    };
    document.addEventListener('pointerdown', close);
    return () => document.removeEventListener('pointerdown', close);
  }, [projectsOpen]);
  if (!ws.projects.activeProjectId) return null;
  const pct = contextPercent(ws.conversation.contextRatio);
  const md = AGENTS_MD[ws.files.agentsMdStatus];
  const summary = modelSummary(ws.modelConfig.effectiveSessionConfig, ws.modelConfig.models);
  return (
    <div className="context-bar">
      <div className="menu-anchor" ref={projectsRef}>
        <button type="button" className="bar-btn" onClick={() => setProjectsOpen((o) => !o)}>
          {ws.projects.activeProject?.name ?? '项目'} ▾
        </button>
        {projectsOpen && (
          <div className="menu up" role="menu">
            {ws.projects.list.map((p) => (
              <button
                key={p.id}
                type="button"
                role="menuitem"
                className={p.id === ws.projects.activeProjectId ? 'strong' : ''}
                onClick={() => {
                  setProjectsOpen(false);
                  void ws.projects.selectProject(p.id);
                }}
              >
                {p.name}
              </button>
            ))}
          </div>
        )}
      </div>
      <span className="muted">|</span>
      <button type="button" id="composer-model-trigger" className="bar-btn" ref={trigger} title={summary} onClick={() => setFlyoutOpen(!flyoutOpen)}>
        {summary} ▾
      </button>
      {md && (
        <span className="agents-md" title={md.tip}>
          <span className={`dot ${md.dot}`} />
          {md.label}
        </span>
      )}
      <span className="spacer" />
      <span className={`context-usage ${contextLevel(ws.conversation.contextRatio)}`} title="上下文占用比例" aria-label={`上下文占用 ${pct}%`}>
        <span className="ring-icon" />
        {pct}%
      </span>
      {flyoutOpen && <ModelFlyout ws={ws} triggerRef={trigger} onClose={() => setFlyoutOpen(false)} />}
    </div>
  );
}
