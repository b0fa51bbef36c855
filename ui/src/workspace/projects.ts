import { invoke } from '../ipc';
import { decideRestore, KEY_LAST_WORKSPACE, readLastWorkspace, writeLastWorkspace } from '../lib/prefs';
import {
  applyDisplayOrder,
  mostRecentSession,
  moveSessionId,
  orderAfterCreate,
  orderAfterDelete,
  readSessionOrder,
  writeSessionOrder,
} from '../lib/sessionOrder';
import { safeStorage } from '../lib/storage';
import type { Project, Session } from '../lib/types';
import { openFolder } from '../shell';
import { log, Store } from './common';

// The projects, the sessions of the active one, and which are active.
export class Projects extends Store {
  list: Project[] = [];
  sessions: Session[] = [];
  activeProjectId: string | null = null;
  activeSessionId: string | null = null;

  private selectTicket = 0;
  private requestedProject: string | null = null;
  private creating: Promise<Session | null> | null = null;
  private ensuring: Promise<string | null> | null = null;
  private readonly createdByPage = new Set<string>();

  get activeSession(): Session | null {
    return this.sessions.find((s) => s.id === this.activeSessionId) ?? null;
  }

  get activeProject(): Project | null {
    return this.list.find((p) => p.id === this.activeProjectId) ?? null;
  }

  get creationInFlight(): boolean {
    return this.creating !== null;
  }

  // Lists the projects and reopens the one of the last run.
  load(): void {
    void invoke<Project[]>('list_projects')
      .then((projects) => {
        this.list = Array.isArray(projects) ? projects : [];
        this.notify();
        if (this.activeProjectId !== null) return;
        const decision = decideRestore(
          readLastWorkspace(safeStorage),
          this.list.map((p) => p.id),
        );
        if (decision.kind === 'forget') safeStorage.removeItem(KEY_LAST_WORKSPACE);
        if (decision.kind === 'select') void this.selectProject(decision.projectId, { preferredSessionId: decision.sessionId });
      })
      .catch((e) => log('list_projects', e));
  }

  private orderedSessions(list: Session[], projectId: string): Session[] {
    return applyDisplayOrder(list, readSessionOrder(safeStorage), projectId);
  }

  async selectProject(
    projectId: string | null,
    opts: { preferredSessionId?: string; holdSessionSelection?: boolean } = {},
  ): Promise<boolean> {
    const ticket = ++this.selectTicket;
    this.requestedProject = projectId;
    const current = () => ticket === this.selectTicket && this.requestedProject === projectId;
    if (projectId !== null && projectId === this.activeProjectId) {
      const preferred = opts.preferredSessionId;
      if (preferred === undefined) return true;
      if (this.sessions.some((s) => s.id === preferred)) {
        this.setActiveSessionId(preferred);
        return true;
      }
      try {
        const list = this.orderedSessions(await invoke<Session[]>('list_sessions', { projectId }), projectId);
        if (!current()) return false;
        this.sessions = list;
        const pick = list.find((s) => s.id === preferred) ?? mostRecentSession(list);
        this.setActiveSessionId(pick?.id ?? null);
      } catch (e) {
        log('list_sessions', e);
      }
      return current();
    }
    this.activeProjectId = projectId;
    this.page.notices.highlightProject = false;
    this.sessions = [];
    this.setActiveSessionId(null, { silentStore: true });
    this.page.files.reset();
    if (projectId === null) {
      safeStorage.removeItem(KEY_LAST_WORKSPACE);
      this.notify();
      return true;
    }
    this.notify();
    try {
      const raw = await invoke<Session[]>('list_sessions', { projectId });
      if (!current()) return false;
      this.sessions = this.orderedSessions(Array.isArray(raw) ? raw : [], projectId);
      void this.page.files.load(projectId);
      if (!opts.holdSessionSelection) {
        const preferred = this.sessions.find((s) => s.id === opts.preferredSessionId);
        const pick = preferred ?? mostRecentSession(this.sessions);
        this.setActiveSessionId(pick?.id ?? null);
      }
      this.notify();
    } catch (e) {
      log('list_sessions', e);
      if (current()) void this.page.files.load(projectId);
    }
    return current();
  }

  setActiveSessionId(sessionId: string | null, opts: { silentStore?: boolean } = {}): void {
    const changed = sessionId !== this.activeSessionId;
    this.activeSessionId = sessionId;
    if (sessionId !== null && this.activeProjectId !== null && !opts.silentStore)
      writeLastWorkspace(safeStorage, this.activeProjectId, sessionId);
    if (changed) this.page.activeSessionChanged(sessionId, sessionId !== null && this.createdByPage.delete(sessionId));
    this.notify();
  }

  async refreshSessions(): Promise<void> {
    const projectId = this.activeProjectId;
    if (!projectId) return;
    try {
      const raw = await invoke<Session[]>('list_sessions', { projectId });
      if (this.activeProjectId !== projectId) return;
      this.sessions = this.orderedSessions(raw, projectId);
      this.notify();
    } catch (e) {
      log('list_sessions', e);
    }
  }

  private async createSessionRow(projectId: string): Promise<Session> {
    const c = this.page.modelConfig.pendingSessionConfig;
    return invoke<Session>('create_session', {
      req: {
        project_id: projectId,
        title: '新会话',
        model: c.model,
        thinking_enabled: c.thinking_enabled,
        thinking_effort: c.thinking_effort,
      },
    });
  }

  // A session the page made itself starts empty: nothing to load.
  private activateCreated(session: Session): void {
    const order = orderAfterCreate(readSessionOrder(safeStorage), session.project_id, session.id);
    writeSessionOrder(safeStorage, order);
    this.sessions = [session, ...this.sessions.filter((s) => s.id !== session.id)];
    this.createdByPage.add(session.id);
    this.setActiveSessionId(session.id);
  }

  // Creations run one after another, never side by side.
  createSession(projectId?: string): Promise<Session | null> {
    const previous = this.creating ?? Promise.resolve(null);
    const run = previous.then(async (): Promise<Session | null> => {
      await this.ensuring?.catch(() => null);
      const target = projectId ?? this.activeProjectId;
      if (!target) return null;
      if (target !== this.activeProjectId) {
        const ok = await this.selectProject(target, { holdSessionSelection: true });
        if (!ok) return null;
      }
      try {
        const session = await this.createSessionRow(target);
        if (this.activeProjectId !== target) return null;
        this.activateCreated(session);
        return session;
      } catch (e) {
        log('create_session', e);
        return null;
      }
    });
    const tracked = run.finally(() => {
      if (this.creating === tracked) this.creating = null;
    });
    this.creating = tracked;
    return tracked;
  }

  // The active session of the active project, created when there is none.
  async ensureActiveSession(): Promise<string | null> {
    if (this.creating) {
      await this.creating;
      const s = this.activeSession;
      if (s && s.project_id === this.activeProjectId) return s.id;
    }
    if (this.ensuring) return this.ensuring;
    const projectId = this.activeProjectId;
    if (!projectId) return null;
    const active = this.activeSession;
    if (active && active.project_id === projectId) return active.id;
    const run = (async () => {
      try {
        const session = await this.createSessionRow(projectId);
        if (this.activeProjectId !== projectId) return null;
        this.activateCreated(session);
        this.page.suggestions.forgetStarter(session.id);
        this.notify();
        return session.id;
      } catch (e) {
        log('create_session', e);
        return null;
      }
    })();
    this.ensuring = run.finally(() => {
      this.ensuring = null;
    });
    return this.ensuring;
  }

  async deleteSession(sessionId: string): Promise<void> {
    try {
      await invoke('delete_session', { sessionId });
    } catch (e) {
      log('delete_session', e);
      return;
    }
    const session = this.sessions.find((s) => s.id === sessionId);
    const projectId = session?.project_id ?? this.activeProjectId;
    if (projectId) writeSessionOrder(safeStorage, orderAfterDelete(readSessionOrder(safeStorage), projectId, sessionId));
    this.sessions = this.sessions.filter((s) => s.id !== sessionId);
    if (this.activeSessionId === sessionId) this.setActiveSessionId(mostRecentSession(this.sessions)?.id ?? null);
    this.notify();
  }

  reorderSessions(draggedId: string, targetId: string): void {
    const projectId = this.activeProjectId;
    if (!projectId) return;
    const ids = moveSessionId(
      this.sessions.map((s) => s.id),
      draggedId,
      targetId,
    );
    if (!ids) return;
    writeSessionOrder(safeStorage, { ...readSessionOrder(safeStorage), [projectId]: ids });
    const byId = new Map(this.sessions.map((s) => [s.id, s]));
    this.sessions = ids.map((id) => byId.get(id)!);
    this.notify();
  }

  renameSession(sessionId: string, title: string): void {
    this.sessions = this.sessions.map((s) => (s.id === sessionId ? { ...s, title } : s));
  }

  async addProjectFromDialog(): Promise<void> {
    let picked: string | null;
    try {
      picked = await openFolder();
    } catch (e) {
      log('folder dialog', e);
      return;
    }
    if (typeof picked !== 'string') return;
    const last = picked.replace(/\\/g, '/').split('/').pop() ?? '';
    const name = last === '' ? 'project' : last;
    try {
      const project = await invoke<Project>('create_project', { req: { name, root_path: picked } });
      this.list = [project, ...this.list.filter((p) => p.id !== project.id)];
      this.notify();
      // The chooser gave the focus back to what opened it; the new
      // project's message box is where the user goes next.
      if (await this.selectProject(project.id)) this.page.composer.requestFocus();
    } catch (e) {
      log('create_project', e);
    }
  }

  async hideProject(projectId: string): Promise<void> {
    try {
      await invoke('hide_project', { projectId });
    } catch (e) {
      log('hide_project', e);
      return;
    }
    this.list = this.list.filter((p) => p.id !== projectId);
    this.notify();
    if (this.activeProjectId === projectId) await this.selectProject(this.list[0]?.id ?? null);
  }

  openProjectRoot(projectId: string): void {
    invoke('open_project_root', { projectId }).catch((e) => log('open_project_root', e));
  }
}
