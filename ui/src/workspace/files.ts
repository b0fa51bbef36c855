import { invoke } from '../ipc';
import { mergeChangedPaths, sameIndex } from '../lib/fileIndex';
import { log, Store } from './common';

export interface FileEntry {
  path: string;
  isDir: boolean;
  modifiedMs: number;
}

export type AgentsMdStatus = 'idle' | 'loading' | 'missing' | 'loaded';

export const FILE_RELOAD_DELAY_MS = 500;

// The active project's file index: what the mentions, the files tab and
// the AGENTS.md status read.
export class ProjectFiles extends Store {
  entries: FileEntry[] = [];
  loaded = false;
  // Raised when the listing changes, so open views refresh.
  revision = 0;

  private ticket = 0;
  private reloadTimer: ReturnType<typeof setTimeout> | null = null;

  get agentsMdStatus(): AgentsMdStatus {
    if (!this.page.projects.activeProjectId) return 'idle';
    if (!this.loaded) return 'loading';
    return this.entries.some((e) => e.path === 'AGENTS.md' && !e.isDir) ? 'loaded' : 'missing';
  }

  reset(): void {
    this.ticket += 1;
    if (this.reloadTimer) clearTimeout(this.reloadTimer);
    this.reloadTimer = null;
    this.entries = [];
    this.revision = 0;
    this.loaded = false;
  }

  // A reload raises the revision only when the listing differs.
  async load(projectId: string, reload = false): Promise<void> {
    const ticket = ++this.ticket;
    try {
      const index = await invoke<{ entries: Array<{ path: string; is_dir: boolean; modified_ms: number }> }>(
        'list_project_files_cmd',
        { projectId },
      );
      if (ticket !== this.ticket || this.page.projects.activeProjectId !== projectId) return;
      const next = (index?.entries ?? []).map((e) => ({ path: e.path, isDir: e.is_dir, modifiedMs: e.modified_ms }));
      if (reload && !sameIndex(next, this.entries)) this.revision += 1;
      this.entries = next;
    } catch (e) {
      log('list_project_files_cmd', e);
    }
    if (ticket === this.ticket) {
      this.loaded = true;
      this.notify();
    }
  }

  // Turns that end close together reload once, after the last.
  scheduleReload(): void {
    const projectId = this.page.projects.activeProjectId;
    if (!projectId) return;
    if (this.reloadTimer) clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => {
      this.reloadTimer = null;
      if (this.page.projects.activeProjectId === projectId) void this.load(projectId, true);
    }, FILE_RELOAD_DELAY_MS);
  }

  mergePaths(paths: readonly string[]): void {
    const next = mergeChangedPaths(this.entries, paths, Date.now());
    if (!next) return;
    this.entries = next;
    this.revision += 1;
    this.notify();
  }
}
