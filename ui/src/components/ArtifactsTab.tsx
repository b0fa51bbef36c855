import { explainFailure, type ShownFailure } from '../lib/failureText';
import { FailureNote } from './FailureNote';
import { useState } from 'react';
import { invoke } from '../ipc';
import type { TurnArtifact } from '../lib/runState';
import { artifactIcon } from '../lib/toolSummary';
import { useFollowBottom } from './useFollowBottom';


export function ArtifactsTab({ projectId, artifacts }: { projectId: string | null; artifacts: readonly TurnArtifact[] }) {
  const [error, setError] = useState<ShownFailure | null>(null);
  const ref = useFollowBottom<HTMLDivElement>(artifacts);
  const run = (cmd: 'open_project_file' | 'reveal_project_file', path: string) => {
    if (!projectId) return;
    setError(null);
    invoke(cmd, { projectId, relativePath: path }).catch((e) => setError(explainFailure(e)));
  };
  return (
    <div className="artifacts" ref={ref}>
      {error && <FailureNote failure={error} />}
      {artifacts.length === 0 ? (
        <p className="muted inspector-pad">本轮没有产生或修改文件。</p>
      ) : (
        artifacts.map((a) => {
          const trimmed = a.path.replace(/\/+$/, '');
          const base = trimmed.slice(trimmed.lastIndexOf('/') + 1);
          return (
            <div key={a.path} className="artifact-card">
              <div className="artifact-name">
                <span aria-hidden="true">{artifactIcon(a.path)}</span> <span className="strong">{base}</span>
              </div>
              <div className="muted artifact-path">{a.path}</div>
              <div className="muted">↳ {a.sourceToolLabel}</div>
              <div className="artifact-actions">
                <button type="button" title="用默认程序打开" onClick={() => run('open_project_file', a.path)}>
                  打开
                </button>
                <button type="button" title="在文件夹中显示" onClick={() => run('reveal_project_file', a.path)}>
                  定位
                </button>
              </div>
            </div>
          );
        })
      )}
    </div>
  );
}
