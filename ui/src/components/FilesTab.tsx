import { explainFailure, type ShownFailure } from '../lib/failureText';
import { FailureNote } from './FailureNote';
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../ipc';
import type { Workspace } from '../workspace/Workspace';
import { FileIcon, FolderIcon } from './icons';

interface DirListing {
  path: string;
  entries: { name: string; is_dir: boolean }[];
}

const parentOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '.');
const join = (dir: string, name: string) => (dir === '.' || dir === '' ? name : `${dir}/${name}`);

function Breadcrumb({ path, go }: { path: string; go: (p: string) => void }) {
  if (path === '.' || path === '') {
    return (
      <span className="crumbs" aria-label="项目根目录" title="项目根目录">
        ⌂
      </span>
    );
  }
  const parts = path.split('/');
  const shown = parts.map((name, i) => ({ name, to: parts.slice(0, i + 1).join('/') }));
  const visible = shown.length > 2 ? shown.slice(-2) : shown;
  return (
    <span className="crumbs">
      <button type="button" className="link crumb" title="返回项目根目录" onClick={() => go('.')}>
        ⌂
      </button>
      {shown.length > 2 && <span> / …</span>}
      {visible.map((c, i) => (
        <span key={c.to}>
          {' / '}
          {i === visible.length - 1 ? (
            <span className="crumb current">{c.name}</span>
          ) : (
            <button type="button" className="link crumb" onClick={() => go(c.to)}>
              {c.name}
            </button>
          )}
        </span>
      ))}
    </span>
  );
}

export function FilesTab({ ws }: { ws: Workspace }) {
  const projectId = ws.projects.activeProjectId;
  const [listing, setListing] = useState<DirListing | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<ShownFailure | null>(null);
  const ticket = useRef(0);
  const current = useRef('.');
  const body = useRef<HTMLDivElement>(null);
  // Set when the user moved to another folder from inside the tab: the rows
  // that had the focus are gone, so it goes to the new list's first row.
  const refocus = useRef(false);

  const load = useCallback(
    async (path: string) => {
      if (!projectId) return;
      const mine = ++ticket.current;
      current.current = path;
      setLoading(true);
      try {
        const l = await invoke<DirListing>('list_project_dir_cmd', { projectId, relativePath: path });
        if (mine !== ticket.current) return;
        setListing(l);
        setError(null);
      } catch (e) {
        if (mine !== ticket.current) return;
        setError(explainFailure(e));
      } finally {
        if (mine === ticket.current) setLoading(false);
      }
    },
    [projectId],
  );

  useEffect(() => {
    ticket.current += 1;
    setListing(null);
    setError(null);
    setLoading(false);
    current.current = '.';
    if (projectId) void load('.');
  }, [projectId, load]);

  useEffect(() => {
    if (!refocus.current || loading) return;
    refocus.current = false;
    const now = document.activeElement;
    if (now && now !== document.body && now.isConnected) return;
    body.current?.querySelector<HTMLElement>('.file-row')?.focus();
  }, [listing, loading, error]);

  useEffect(() => {
    if (ws.files.revision !== 0) void load(current.current);
  }, [ws.files.revision]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!projectId) {
    return (
      <div className="inspector-empty">
        <p className="strong">未选择项目</p>
        <p className="muted">选择项目后可浏览文件。</p>
      </div>
    );
  }
  const path = listing?.path ?? current.current;
  const go = (p: string) => {
    refocus.current = true;
    void load(p);
  };
  const atRoot = path === '.' || path === '';
  const openFile = (name: string) => {
    invoke('open_project_file', { projectId, relativePath: join(path, name) }).catch((e) => setError(explainFailure(e)));
  };
  return (
    <div className="files-tab">
      <div className="files-head">
        <Breadcrumb path={path} go={go} />
        <span className="spacer" />
        <button
          type="button"
          className="icon"
          title="在文件管理器中打开项目根目录"
          aria-label="在文件管理器中打开项目根目录"
          disabled={loading}
          onClick={() => invoke('open_project_root', { projectId }).catch((e) => setError(explainFailure(e)))}
        >
          <FolderIcon open />
        </button>
        <button type="button" className="icon" title="刷新当前目录" aria-label="刷新当前目录" disabled={loading} onClick={() => go(path)}>
          ↻
        </button>
      </div>
      <div className="files-body" data-testid="file-tree" ref={body}>
        {loading && <p className="muted">加载中…</p>}
        {error && <FailureNote failure={error} />}
        {listing && !loading && (
          <ul className="file-list">
            {!atRoot && (
              <li>
                <button type="button" className="file-row" onClick={() => go(parentOf(path))}>
                  ↰ 返回上级
                </button>
              </li>
            )}
            {listing.entries.map((e) => (
              <li key={e.name}>
                {e.is_dir ? (
                  <button type="button" className="file-row dir" title="点击进入" onClick={() => go(join(path, e.name))}>
                    <FolderIcon /> {e.name}
                  </button>
                ) : (
                  <button
                    type="button"
                    className="file-row"
                    title="双击用默认应用打开"
                    onDoubleClick={() => openFile(e.name)}
                    onKeyDown={(k) => {
                      // The keyboard's double-click: Enter or Space on the focused row.
                      if (k.key !== 'Enter' && k.key !== ' ') return;
                      k.preventDefault();
                      if (!k.repeat) openFile(e.name);
                    }}
                  >
                    <FileIcon /> {e.name}
                  </button>
                )}
              </li>
            ))}
            {listing.entries.length === 0 && <li className="muted">空目录</li>}
          </ul>
        )}
      </div>
    </div>
  );
}
