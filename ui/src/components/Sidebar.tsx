import {
  closestCenter,
  DndContext,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
} from '@dnd-kit/core';
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { useEffect, useRef, useState } from 'react';
import { cleanTitle, formatSessionTime } from '../lib/messages';
import type { Project, Session } from '../lib/types';
import type { Workspace } from '../workspace/Workspace';
import { isMacPlatform, shortcutHint } from '../lib/shortcuts';
import { FolderIcon, MoreIcon } from './icons';

const MAC = typeof navigator !== 'undefined' && isMacPlatform(navigator.platform);

// The row's "×" goes with its row: the focus moves on to the next session
// (the one above after the last), or to "新建会话" when none is left,
// unless something else took it meanwhile.
async function deleteAndMoveOn(ws: Workspace, sessionId: string) {
  const ids = ws.projects.sessions.map((s) => s.id);
  const at = ids.indexOf(sessionId);
  const next = ids[at + 1] ?? ids[at - 1] ?? null;
  await ws.projects.deleteSession(sessionId);
  requestAnimationFrame(() => {
    const now = document.activeElement;
    if (now && now !== document.body && now.isConnected) return;
    const row = next ? document.querySelector<HTMLElement>(`[data-session-id="${window.CSS.escape(next)}"] .session-main`) : null;
    (row ?? document.getElementById('sidebar-new-session'))?.focus();
  });
}

function SessionRow({ ws, session }: { ws: Workspace; session: Session }) {
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id: session.id });
  const title = cleanTitle(session.title);
  const status = ws.runs.sessionRunStatuses[session.id] ?? 'idle';
  const active = ws.projects.activeSessionId === session.id;
  return (
    <li
      ref={setNodeRef}
      style={{ transform: CSS.Transform.toString(transform), transition }}
      className={`session-row${active ? ' active' : ''}${isDragging ? ' dragging' : ''}`}
      data-session-id={session.id}
    >
      <button type="button" className="drag-handle" aria-label={`拖动排序：${title}`} {...attributes} {...listeners}>
        ⋮⋮
      </button>
      <button type="button" className="session-main" onClick={() => ws.projects.setActiveSessionId(session.id)}>
        <span className="session-title">{title}</span>
        <span className="session-status">
          {status === 'running' ? (
            <>
              <span className="dot pulse" />
              执行中
            </>
          ) : status === 'stopping' ? (
            '停止中…'
          ) : (
            formatSessionTime(session.updated_at)
          )}
        </span>
      </button>
      <button
        type="button"
        className="icon hover-only"
        title="删除会话"
        aria-label={`删除会话：${title}`}
        onClick={() => void deleteAndMoveOn(ws, session.id)}
      >
        ×
      </button>
    </li>
  );
}

function ProjectRow({
  ws,
  project,
  expanded,
  onToggle,
  onExpand,
}: {
  ws: Workspace;
  project: Project;
  expanded: boolean;
  onToggle: () => void;
  onExpand: () => void;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!menuOpen) return;
    const close = (e: PointerEvent) => {
      if (!menuRef.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('pointerdown', close);
    return () => document.removeEventListener('pointerdown', close);
  }, [menuOpen]);
  const isActive = ws.projects.activeProjectId === project.id;
  const isMac = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform);
  return (
    <div className={`project-row${isActive ? ' active' : ''}`}>
      <button
        type="button"
        className="project-main"
        title={project.root_path}
        onClick={() => (isActive ? onToggle() : void ws.projects.selectProject(project.id))}
      >
        <span className="disclosure">{expanded ? '▾' : '▸'}</span>
        <FolderIcon open={expanded} />
        <span className="project-name">{project.name}</span>
      </button>
      <button
        type="button"
        className="icon hover-only"
        title="在此项目新建会话"
        aria-label={`在 ${project.name} 新建会话`}
        onClick={() => {
          onExpand();
          void ws.projects.createSession(project.id);
        }}
      >
        +
      </button>
      <div className="menu-anchor" ref={menuRef}>
        <button type="button" className="icon hover-only" aria-label={`${project.name} 菜单`} onClick={() => setMenuOpen((o) => !o)}>
          <MoreIcon />
        </button>
        {menuOpen && (
          <div className="menu" role="menu">
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMenuOpen(false);
                ws.projects.openProjectRoot(project.id);
              }}
            >
              {isMac ? '在 Finder 中打开' : '在文件夹中打开'}
            </button>
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMenuOpen(false);
                void ws.projects.hideProject(project.id);
              }}
            >
              从列表移除
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

export function Sidebar({ ws, onOpenSearch }: { ws: Workspace; onOpenSearch?: () => void }) {
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 4 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  // Whatever becomes active is shown expanded.
  useEffect(() => {
    const id = ws.projects.activeProjectId;
    if (id)
      setCollapsed((c) => {
        if (!c.has(id)) return c;
        const n = new Set(c);
        n.delete(id);
        return n;
      });
  }, [ws.projects.activeProjectId, ws.projects.activeSessionId]);
  const toggle = (id: string) =>
    setCollapsed((c) => {
      const n = new Set(c);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });
  const expand = (id: string) =>
    setCollapsed((c) => {
      const n = new Set(c);
      n.delete(id);
      return n;
    });
  const onDragEnd = (e: DragEndEvent) => {
    if (e.over) ws.projects.reorderSessions(String(e.active.id), String(e.over.id));
  };
  const ring = ws.notices.highlightProject ? ' highlight-ring' : '';
  return (
    <nav className="sidebar" aria-label="项目与会话">
      <div className="sidebar-entries">
        <button type="button" id="sidebar-add-project" className={`entry${ring}`} onClick={() => void ws.projects.addProjectFromDialog()}>
          <span>添加项目目录</span>
          <kbd>{shortcutHint('O', MAC)}</kbd>
        </button>
        <button
          type="button"
          id="sidebar-new-session"
          className="entry"
          onClick={() => (ws.projects.activeProjectId ? void ws.projects.createSession() : ws.notices.promptAddProject())}
        >
          <span>新建会话</span>
          <kbd>{shortcutHint('N', MAC)}</kbd>
        </button>
        <button type="button" className="entry" onClick={onOpenSearch}>
          <span>搜索</span>
          <kbd>{shortcutHint('K', MAC)}</kbd>
        </button>
      </div>
      <div id="sidebar-projects" className={`project-tree${ring}`}>
        {ws.projects.list.map((p) => {
          const expanded = ws.projects.activeProjectId === p.id && !collapsed.has(p.id);
          return (
            <div key={p.id} className="project">
              <ProjectRow ws={ws} project={p} expanded={expanded} onToggle={() => toggle(p.id)} onExpand={() => expand(p.id)} />
              {expanded &&
                (ws.projects.sessions.length === 0 ? (
                  <p className="muted indent">暂无会话</p>
                ) : (
                  <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
                    <SortableContext items={ws.projects.sessions.map((s) => s.id)} strategy={verticalListSortingStrategy}>
                      <ul className="session-list">
                        {ws.projects.sessions.map((s) => (
                          <SessionRow key={s.id} ws={ws} session={s} />
                        ))}
                      </ul>
                    </SortableContext>
                  </DndContext>
                ))}
            </div>
          );
        })}
      </div>
      <div className="sidebar-footer">
        <span title="Tavily 联网搜索，需 API Key">Web 搜索</span>
        <button
          type="button"
          role="switch"
          aria-checked={ws.keys.webSearchActive}
          aria-label={ws.keys.webSearchActive ? '关闭 Web 搜索' : '开启 Web 搜索'}
          className={`switch${ws.keys.webSearchActive ? ' on' : ''}`}
          onClick={() => void (ws.keys.webSearchActive ? ws.keys.disableWebSearch() : ws.keys.enableWebSearch())}
        >
          <span className="knob" />
        </button>
      </div>
    </nav>
  );
}
