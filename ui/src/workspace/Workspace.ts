import { invoke, listen, onConnection } from '../ipc';
import { ask, openFolder } from '../shell';
import { mentionText } from '../lib/mention';
import {
  canonicalModelId,
  DEFAULT_SESSION_CONFIG,
  lookupModel,
  MODEL_SERVICES,
  modelDefaults,
  nextPendingConfig,
  revalidatePendingConfig,
  supportsVision,
  visionModelLabels,
} from '../lib/catalog';
import { normalizeQuestion, type WaitingClarify } from '../lib/clarify';
import { isAgentEvent, TERMINAL_KINDS, type AgentEvent } from '../lib/events';
import { countUserAssistant, optimisticUserMessage, parseAttachments, waitingClarifyFromList } from '../lib/messages';
import { mergeChangedPaths, sameIndex } from '../lib/fileIndex';
import {
  decideRestore,
  KEY_LAST_WORKSPACE,
  readLastSessionConfig,
  readLastWorkspace,
  removeLegacyKeys,
  writeLastSessionConfig,
  writeLastWorkspace,
} from '../lib/prefs';
import { appendSlashChoice, type TextEdit } from '../lib/slash';
import { slashItem } from '../lib/slashItems';
import {
  LIMIT_TEXT,
  NOTICE_MANUAL_STARTED,
  parallelAtCapacity,
  reduceRunStore,
  runStateOf,
  sessionRunStatuses,
  streamView,
  type RunAction,
  type RunState,
  type RunStatus,
  type RunStore,
} from '../lib/runState';
import { checkSendPreconditions, isCompactCommand, sameAttachments, type SendBlocker } from '../lib/sendBlockers';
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
import { StopController } from '../lib/stopWatchdog';
import type {
  Attachment,
  ContextUsage,
  MessageList,
  MessageRecord,
  ModelInfo,
  Project,
  Session,
  SessionConfig,
  ToolCallRecord,
} from '../lib/types';

export interface PendingAttachment extends Attachment {
  previewUrl: string;
}

export interface FileEntry {
  path: string;
  isDir: boolean;
  modifiedMs: number;
}

export type AgentsMdStatus = 'idle' | 'loading' | 'missing' | 'loaded';

export const MAX_IMAGES = 4;
export const FILE_RELOAD_DELAY_MS = 500;
export const IMPORT_LIMIT_BYTES = 104_857_600;
export const IMAGE_MIMES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
const EXT_MIME: Record<string, string> = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif' };

// A picked file's type, trusting the extension when the browser gives none.
export function acceptedImageMime(file: { name: string; type: string }): string | null {
  if (IMAGE_MIMES.includes(file.type)) return file.type;
  const ext = file.name.split('.').pop()?.toLowerCase() ?? '';
  return Object.hasOwn(EXT_MIME, ext) ? EXT_MIME[ext] : null;
}

export function extensionForMime(mime: string): string {
  return { 'image/jpeg': 'jpg', 'image/webp': 'webp', 'image/gif': 'gif' }[mime] ?? 'png';
}

async function blobToBase64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

const log = (what: string, e: unknown) => console.error(`[pennorak] ${what}:`, e);
const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

function newId(): string {
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

// The page-wide state and its operations. Components read fields and call
// methods; every change notifies the subscribers once.
export class Workspace {
  projects: Project[] = [];
  sessions: Session[] = [];
  activeProjectId: string | null = null;
  activeSessionId: string | null = null;
  messages: MessageRecord[] = [];
  toolCalls: ToolCallRecord[] = [];
  activeClarify: WaitingClarify | null = null;
  models: ModelInfo[] = [];
  pendingSessionConfig: SessionConfig = { ...DEFAULT_SESSION_CONFIG };
  apiKeyStatus: Record<string, boolean> = {};
  tavilyHasKey = false;
  webSearchActive = false;
  runStore: RunStore = {};
  contextRatio = 0;
  input = '';
  pendingAttachments: PendingAttachment[] = [];
  starterSuggestions: string[] = [];
  followupSuggestions: string[] = [];
  initializing = false;
  fileEntries: FileEntry[] = [];
  filesLoaded = false;
  sendHint: SendBlocker | null = null;
  highlightProject = false;
  highlightApiKeyProvider: string | null = null;
  credentialsOpen = false;
  credentialsHintDismissed = false;
  visionToast: string | null = null;
  inspectorTurnNonce = 0;
  sessionLoaded = true;
  importing = false;
  fileRevision = 0;
  paletteSessions: Session[] = [];
  paletteOpen = false;
  settingsOpen = false;
  // The backend answers events; false while the serve carrier is gone.
  connected = true;
  // Where the composer's cursor is, kept on every change and selection.
  cursor = 0;
  // Set by the composer so a chip or a restored text can place the cursor.
  focusRequest = 0;
  cursorAtEnd = false;

  private version = 0;
  private readonly listeners = new Set<() => void>();
  private selectTicket = 0;
  private requestedProject: string | null = null;
  private creating: Promise<Session | null> | null = null;
  private ensuring: Promise<string | null> | null = null;
  private readonly createdByPage = new Set<string>();
  private readonly sendsInFlight = new Set<string>();
  private readonly starterRequested = new Set<string>();
  private starterBusy = false;
  private fileTicket = 0;
  private paletteTicket = 0;
  private fileReloadTimer: ReturnType<typeof setTimeout> | null = null;
  private hintTimer: ReturnType<typeof setTimeout> | null = null;
  private toastTimer: ReturnType<typeof setTimeout> | null = null;
  private unlisten: (() => void) | null = null;
  readonly stop: StopController;

  constructor() {
    this.pendingSessionConfig = readLastSessionConfig(safeStorage, []);
    this.stop = new StopController({
      cancelTurn: (sessionId) => invoke('cancel_turn', { req: { session_id: sessionId } }),
      statusOf: (id) => this.statusOf(id),
      dispatch: (a) => this.dispatchRun(a),
      reloadIfActive: (id) => {
        if (id === this.activeSessionId) void this.reloadMessages(id);
      },
      log,
    });
  }

  // ---- subscription -------------------------------------------------------

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getVersion = (): number => this.version;

  notify(): void {
    this.notifyPending = null;
    this.version += 1;
    for (const fn of [...this.listeners]) fn();
  }

  // ---- derived values -----------------------------------------------------

  get stream(): RunState {
    return streamView(this.runStore, this.activeSessionId);
  }

  get sessionRunStatuses(): Record<string, RunStatus> {
    return sessionRunStatuses(this.runStore);
  }

  get parallelAtCapacity(): boolean {
    return parallelAtCapacity(this.runStore);
  }

  get activeSession(): Session | null {
    return this.sessions.find((s) => s.id === this.activeSessionId) ?? null;
  }

  get activeProject(): Project | null {
    return this.projects.find((p) => p.id === this.activeProjectId) ?? null;
  }

  get effectiveSessionConfig(): SessionConfig {
    const s = this.activeSession;
    return s
      ? { model: canonicalModelId(s.model), thinking_enabled: s.thinking_enabled, thinking_effort: s.thinking_effort }
      : this.pendingSessionConfig;
  }

  get modelLocked(): boolean {
    if (!this.activeSessionId) return false;
    return !this.sessionLoaded || countUserAssistant(this.messages) > 0;
  }

  get anyModelKey(): boolean {
    return MODEL_SERVICES.some((s) => this.apiKeyStatus[s] === true);
  }

  get agentsMdStatus(): 'idle' | 'loading' | 'missing' | 'loaded' {
    if (!this.activeProjectId) return 'idle';
    if (!this.filesLoaded) return 'loading';
    return this.fileEntries.some((e) => e.path === 'AGENTS.md' && !e.isDir) ? 'loaded' : 'missing';
  }

  statusOf(sessionId: string): RunStatus {
    return runStateOf(this.runStore, sessionId).status;
  }

  dispatchRun(a: RunAction): void {
    this.runStore = reduceRunStore(this.runStore, a);
    this.notify();
  }

  // ---- start-up -----------------------------------------------------------

  start(): () => void {
    void invoke<ModelInfo[]>('list_models')
      .then((models) => {
        if (!Array.isArray(models) || models.length === 0) return;
        this.models = models;
        this.pendingSessionConfig = revalidatePendingConfig(this.pendingSessionConfig, models);
        this.notify();
      })
      .catch((e) => log('list_models', e));
    for (const provider of MODEL_SERVICES) {
      void invoke<boolean>('has_api_key', { provider })
        .then((has) => {
          this.apiKeyStatus = { ...this.apiKeyStatus, [provider]: has === true };
          this.notify();
        })
        .catch((e) => log('has_api_key', e));
    }
    void Promise.all([invoke<boolean>('has_api_key', { provider: 'tavily' }), invoke<boolean>('get_web_search_enabled')])
      .then(([key, on]) => {
        this.tavilyHasKey = key === true;
        this.webSearchActive = on === true;
        this.notify();
      })
      .catch((e) => log('web search state', e));
    removeLegacyKeys(safeStorage);
    void invoke<Project[]>('list_projects')
      .then((projects) => {
        this.projects = Array.isArray(projects) ? projects : [];
        this.notify();
        if (this.activeProjectId !== null) return;
        const decision = decideRestore(
          readLastWorkspace(safeStorage),
          this.projects.map((p) => p.id),
        );
        if (decision.kind === 'forget') safeStorage.removeItem(KEY_LAST_WORKSPACE);
        if (decision.kind === 'select') void this.selectProject(decision.projectId, { preferredSessionId: decision.sessionId });
      })
      .catch((e) => log('list_projects', e));
    this.unlisten = listen('agent-event', (payload) => {
      if (isAgentEvent(payload)) this.applyEvent(payload, true);
    });
    const offConnection = onConnection((up) => {
      this.connected = up;
      this.notify();
      // Events sent while the stream was down are gone: read what was stored.
      if (!up) return;
      if (this.activeSessionId) void this.reloadMessages(this.activeSessionId);
      if (this.activeProjectId) void this.refreshSessions();
    });
    return () => {
      offConnection();
      this.unlisten?.();
      this.unlisten = null;
      this.stop.dispose();
    };
  }

  // ---- overlays -------------------------------------------------------------

  setPaletteOpen(open: boolean): void {
    if (open && !this.paletteOpen) void this.refreshPaletteSessions();
    this.paletteOpen = open;
    this.notify();
  }

  async refreshPaletteSessions(): Promise<void> {
    const ticket = ++this.paletteTicket;
    try {
      const lists = await Promise.all(this.projects.map((p) => invoke<Session[]>('list_sessions', { projectId: p.id })));
      if (ticket !== this.paletteTicket) return;
      this.paletteSessions = lists.flatMap((l) => (Array.isArray(l) ? l : []));
      this.notify();
    } catch (e) {
      log('list_sessions', e);
    }
  }

  setSettingsOpen(open: boolean): void {
    this.settingsOpen = open;
    this.notify();
  }

  closeCredentials(): void {
    this.credentialsOpen = false;
    this.notify();
  }

  handleApiKeyStatusChange(provider: string, has: boolean): void {
    this.apiKeyStatus = { ...this.apiKeyStatus, [provider]: has };
    if (has && this.sendHint?.kind === 'no_api_key' && this.sendHint.provider === provider) this.dismissSendHint();
    this.notify();
  }

  async handleTavilyKeyChange(has: boolean): Promise<void> {
    this.tavilyHasKey = has;
    this.notify();
    try {
      this.webSearchActive = (await invoke<boolean>('get_web_search_enabled')) === true;
    } catch (e) {
      log('get_web_search_enabled', e);
      this.webSearchActive = has;
    }
    this.notify();
  }

  // ---- projects and sessions ----------------------------------------------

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
    this.highlightProject = false;
    this.sessions = [];
    this.setActiveSessionId(null, { silentStore: true });
    this.resetFileIndex();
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
      void this.loadFileIndex(projectId);
      if (!opts.holdSessionSelection) {
        const preferred = this.sessions.find((s) => s.id === opts.preferredSessionId);
        const pick = preferred ?? mostRecentSession(this.sessions);
        this.setActiveSessionId(pick?.id ?? null);
      }
      this.notify();
    } catch (e) {
      log('list_sessions', e);
      if (current()) void this.loadFileIndex(projectId);
    }
    return current();
  }

  setActiveSessionId(sessionId: string | null, opts: { silentStore?: boolean } = {}): void {
    const changed = sessionId !== this.activeSessionId;
    this.activeSessionId = sessionId;
    if (sessionId !== null && this.activeProjectId !== null && !opts.silentStore)
      writeLastWorkspace(safeStorage, this.activeProjectId, sessionId);
    if (changed) this.onActiveSessionChanged(sessionId);
    this.notify();
  }

  private onActiveSessionChanged(sessionId: string | null): void {
    this.dropPendingAttachments();
    this.visionToast = null;
    this.activeClarify = null;
    this.starterSuggestions = [];
    this.followupSuggestions = [];
    this.initializing = false;
    this.focusRequest += 1;
    this.cursorAtEnd = false;
    if (sessionId === null) {
      this.contextRatio = 0;
      this.messages = [];
      this.toolCalls = [];
      this.sessionLoaded = true;
      return;
    }
    void invoke<ContextUsage>('get_session_context_usage', { sessionId })
      .then((u) => {
        if (this.activeSessionId === sessionId) {
          this.contextRatio = typeof u?.ratio === 'number' ? u.ratio : 0;
          this.notify();
        }
      })
      .catch(() => {
        if (this.activeSessionId === sessionId) {
          this.contextRatio = 0;
          this.notify();
        }
      });
    if (this.createdByPage.has(sessionId)) {
      this.createdByPage.delete(sessionId);
      this.messages = [];
      this.toolCalls = [];
      this.sessionLoaded = true;
      return;
    }
    this.messages = [];
    this.toolCalls = [];
    this.sessionLoaded = false;
    void this.reloadMessages(sessionId).finally(() => {
      if (this.activeSessionId === sessionId) {
        this.sessionLoaded = true;
        this.notify();
      }
    });
  }

  async reloadMessages(sessionId: string): Promise<MessageList | null> {
    try {
      const list = await invoke<MessageList>('list_messages', { sessionId });
      if (this.activeSessionId !== sessionId) return null;
      this.messages = list.messages ?? [];
      this.toolCalls = list.tool_calls ?? [];
      this.activeClarify = waitingClarifyFromList(list);
      this.runStore = reduceRunStore(this.runStore, { type: 'tool_rows', sessionId, rows: this.toolCalls });
      this.notify();
      return list;
    } catch (e) {
      log('list_messages', e);
      return null;
    }
  }

  private async refreshSessions(): Promise<void> {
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
    const c = this.pendingSessionConfig;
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

  private recordCreated(session: Session): void {
    const order = orderAfterCreate(readSessionOrder(safeStorage), session.project_id, session.id);
    writeSessionOrder(safeStorage, order);
    this.sessions = [session, ...this.sessions.filter((s) => s.id !== session.id)];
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
        this.recordCreated(session);
        this.createdByPage.add(session.id);
        this.setActiveSessionId(session.id);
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

  get creationInFlight(): boolean {
    return this.creating !== null;
  }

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
        this.recordCreated(session);
        this.createdByPage.add(session.id);
        this.setActiveSessionId(session.id);
        this.messages = [];
        this.starterRequested.delete(session.id);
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
      this.projects = [project, ...this.projects.filter((p) => p.id !== project.id)];
      this.notify();
      await this.selectProject(project.id);
    } catch (e) {
      log('create_project', e);
    }
  }

  promptAddProject(): void {
    this.highlightProject = true;
    if (typeof document !== 'undefined') document.getElementById('sidebar-add-project')?.scrollIntoView?.({ block: 'nearest' });
    this.notify();
  }

  async hideProject(projectId: string): Promise<void> {
    try {
      await invoke('hide_project', { projectId });
    } catch (e) {
      log('hide_project', e);
      return;
    }
    this.projects = this.projects.filter((p) => p.id !== projectId);
    this.notify();
    if (this.activeProjectId === projectId) await this.selectProject(this.projects[0]?.id ?? null);
  }

  openProjectRoot(projectId: string): void {
    invoke('open_project_root', { projectId }).catch((e) => log('open_project_root', e));
  }

  async enableWebSearch(): Promise<void> {
    try {
      const [key] = await Promise.all([
        invoke<boolean>('has_api_key', { provider: 'tavily' }),
        invoke<boolean>('get_web_search_enabled'),
      ]);
      this.tavilyHasKey = key === true;
      if (!this.tavilyHasKey) {
        this.highlightApiKeyProvider = 'tavily';
        this.credentialsOpen = true;
        this.notify();
        return;
      }
      await invoke('set_web_search_enabled', { enabled: true });
      this.webSearchActive = true;
      this.notify();
    } catch (e) {
      log('web search', e);
    }
  }

  async disableWebSearch(): Promise<void> {
    try {
      await invoke('set_web_search_enabled', { enabled: false });
      this.webSearchActive = false;
      this.notify();
    } catch (e) {
      log('web search', e);
    }
  }

  // ---- project file index (enough for the AGENTS.md status) ---------------

  private resetFileIndex(): void {
    this.fileTicket += 1;
    if (this.fileReloadTimer) clearTimeout(this.fileReloadTimer);
    this.fileReloadTimer = null;
    this.fileEntries = [];
    this.fileRevision = 0;
    this.filesLoaded = false;
  }

  // A reload raises the revision only when the listing differs.
  private async loadFileIndex(projectId: string, reload = false): Promise<void> {
    const ticket = ++this.fileTicket;
    try {
      const index = await invoke<{ entries: Array<{ path: string; is_dir: boolean; modified_ms: number }> }>(
        'list_project_files_cmd',
        { projectId },
      );
      if (ticket !== this.fileTicket || this.activeProjectId !== projectId) return;
      const next = (index?.entries ?? []).map((e) => ({ path: e.path, isDir: e.is_dir, modifiedMs: e.modified_ms }));
      if (reload && !sameIndex(next, this.fileEntries)) this.fileRevision += 1;
      this.fileEntries = next;
    } catch (e) {
      log('list_project_files_cmd', e);
    }
    if (ticket === this.fileTicket) {
      this.filesLoaded = true;
      this.notify();
    }
  }

  private scheduleFileReload(): void {
    const projectId = this.activeProjectId;
    if (!projectId) return;
    if (this.fileReloadTimer) clearTimeout(this.fileReloadTimer);
    this.fileReloadTimer = setTimeout(() => {
      this.fileReloadTimer = null;
      if (this.activeProjectId === projectId) void this.loadFileIndex(projectId, true);
    }, FILE_RELOAD_DELAY_MS);
  }

  // ---- agent events -------------------------------------------------------

  handleEvent(e: AgentEvent): void {
    this.applyEvent(e, false);
  }

  // Events from the backend can come hundreds a second: the state follows
  // each at once, the page draws at most once a frame.
  private applyEvent(e: AgentEvent, batched: boolean): void {
    const sid = e.session_id;
    this.runStore = reduceRunStore(this.runStore, { type: 'event', sessionId: sid, event: e });
    const active = sid === this.activeSessionId;
    if (TERMINAL_KINDS.has(e.kind)) {
      this.stop.disarm(sid);
      if (!active && this.activeProjectId) void this.refreshSessions();
    }
    switch (e.kind) {
      case 'context_usage':
        if (active) this.contextRatio = e.ratio;
        break;
      case 'turn_complete':
        this.scheduleFileReload();
        if (active) void this.afterTurnComplete(sid);
        break;
      case 'assistant_step_done':
        if (active && !this.messages.some((m) => m.id === e.message.id)) this.messages = [...this.messages, e.message];
        break;
      case 'clarify_question':
        if (active) {
          const q = normalizeQuestion(e.question);
          this.activeClarify = q ? { toolCallId: e.tool_call_id, question: q } : null;
          this.clearSuggestions();
        }
        break;
      case 'tool_result':
        if (active && this.activeClarify?.toolCallId === e.id) this.activeClarify = null;
        if (e.ok && e.changed_paths?.length && this.sessions.some((x) => x.id === sid)) this.mergeImportedPaths(e.changed_paths);
        break;
      case 'turn_awaiting_user':
        if (active) this.clearSuggestions();
        break;
      case 'context_compacted':
        if (active) {
          void invoke<ContextUsage>('get_session_context_usage', { sessionId: sid })
            .then((u) => {
              if (this.activeSessionId === sid) {
                this.contextRatio = u.ratio;
                this.notify();
              }
            })
            .catch((err) => log('get_session_context_usage', err));
          void this.reloadMessages(sid);
        }
        break;
      case 'turn_cancelled':
        if (active) {
          this.clearSuggestions();
          void this.reloadMessages(sid);
        }
        break;
      case 'error':
        // The turn has ended: what it stored replaces the sent placeholder.
        // A page-side error ('local') has already reloaded.
        if (active && e.turn_id !== 'local') void this.reloadMessages(sid);
        break;
      case 'session_title_updated':
        if (this.activeProjectId) {
          this.sessions = this.sessions.map((s) => (s.id === sid ? { ...s, title: e.title } : s));
          void this.refreshSessions();
        }
        break;
      default:
        break;
    }
    if (batched) this.notifySoon();
    else this.notify();
  }

  private notifyPending: (() => void) | null = null;

  // One notify for everything that changed before the next frame; the
  // timer covers pages that draw no frames (hidden).
  private notifySoon(): void {
    if (this.notifyPending) return;
    let frame = 0;
    const flush = () => {
      if (this.notifyPending !== flush) return;
      this.notifyPending = null;
      if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
      clearTimeout(timer);
      this.notify();
    };
    this.notifyPending = flush;
    if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(flush);
    const timer = setTimeout(flush, 100);
  }

  private async afterTurnComplete(sessionId: string): Promise<void> {
    this.clearSuggestions();
    await this.reloadMessages(sessionId);
    if (this.activeProjectId) await this.refreshSessions();
    if (this.activeSessionId !== sessionId || this.apiKeyStatus.deepseek !== true) return;
    const count = countUserAssistant(this.messages);
    try {
      const list = await invoke<string[]>('generate_suggestions', { req: { session_id: sessionId, kind: 'followup' } });
      if (this.activeSessionId === sessionId && countUserAssistant(this.messages) === count && Array.isArray(list)) {
        this.followupSuggestions = list;
        this.notify();
      }
    } catch {
      // follow-ups are a nicety; a failure stays silent
    }
  }

  private clearSuggestions(): void {
    this.starterSuggestions = [];
    this.followupSuggestions = [];
  }

  // ---- send blockers and notices -----------------------------------------

  showSendBlocker(b: SendBlocker): void {
    this.sendHint = b;
    if (b.kind === 'no_project') {
      this.highlightProject = true;
      if (typeof document !== 'undefined') document.getElementById('sidebar-add-project')?.scrollIntoView?.({ block: 'nearest' });
    }
    if (b.kind === 'no_api_key') {
      this.highlightApiKeyProvider = b.provider;
      this.credentialsOpen = true;
    }
    if (this.hintTimer) clearTimeout(this.hintTimer);
    this.hintTimer = setTimeout(() => this.dismissSendHint(), 4000);
    this.notify();
  }

  dismissSendHint(): void {
    if (this.hintTimer) clearTimeout(this.hintTimer);
    this.hintTimer = null;
    this.sendHint = null;
    this.highlightProject = false;
    this.highlightApiKeyProvider = null;
    this.notify();
  }

  notifyToast(text: string | null): void {
    this.visionToast = text;
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toastTimer = text === null ? null : setTimeout(() => this.notifyToast(null), 5000);
    this.notify();
  }

  dismissCredentialsHint(): void {
    this.credentialsHintDismissed = true;
    this.notify();
  }

  openCredentials(): void {
    this.credentialsOpen = true;
    this.notify();
  }

  setInput(text: string): void {
    this.input = text;
    this.notify();
  }

  chooseSuggestion(text: string): void {
    this.input = text;
    this.cursorAtEnd = true;
    this.focusRequest += 1;
    this.notify();
  }

  // ---- sending ------------------------------------------------------------

  private currentModel(): string {
    return this.activeSession?.model ?? this.pendingSessionConfig.model;
  }

  private preconditionBlocker(): SendBlocker | null {
    return checkSendPreconditions({
      activeProjectId: this.activeProjectId,
      parallelAtCapacity: this.parallelAtCapacity,
      model: this.currentModel(),
      models: this.models,
      apiKeyStatus: this.apiKeyStatus,
    });
  }

  visionRefusalText(): string {
    return `当前模型不支持图片输入，请选用 ${visionModelLabels(this.models)}`;
  }

  async sendMessage(): Promise<void> {
    const text = this.input.trim();
    const attachments = this.pendingAttachments.map((a) => ({ path: a.path, mime: a.mime }));
    if (text === '' && attachments.length === 0) return;
    if (this.activeClarify) return this.showSendBlocker({ kind: 'clarify_pending' });
    if (isCompactCommand(text)) return this.compact();
    if (attachments.length > 0 && !supportsVision(this.currentModel(), this.models)) return this.notifyToast(this.visionRefusalText());
    const blocker = this.preconditionBlocker();
    if (blocker) return this.showSendBlocker(blocker);
    if (this.creating) return;
    const sessionId = await this.ensureActiveSession();
    if (!sessionId) return this.showSendBlocker({ kind: 'no_project' });
    if (this.sendsInFlight.has(sessionId) || this.statusOf(sessionId) !== 'idle') return;
    this.sendsInFlight.add(sessionId);
    this.input = '';
    this.dismissSendHint();
    this.clearSuggestions();
    this.starterBusy = false;
    this.inspectorTurnNonce += 1;
    this.dispatchRun({ type: 'busy', sessionId });
    this.messages = [...this.messages, optimisticUserMessage(sessionId, text, attachments, newId())];
    this.notify();
    try {
      await invoke('send_message', { req: { session_id: sessionId, content: text, attachments } });
      this.dropPendingAttachments();
    } catch (e) {
      const message = errorText(e);
      if (message.includes(LIMIT_TEXT)) {
        this.input = text;
        this.cursorAtEnd = true;
        this.showSendBlocker({ kind: 'parallel_limit' });
      }
      const list = await this.listMessagesQuiet(sessionId);
      const stored = list?.messages.some(
        (m) => m.role === 'user' && (m.content ?? '').trim() === text && sameAttachments(parseAttachments(m.attachments_json), attachments),
      );
      if (stored) this.dropPendingAttachments();
      if (list && this.activeSessionId === sessionId) {
        this.messages = list.messages;
        this.toolCalls = list.tool_calls;
        this.activeClarify = waitingClarifyFromList(list);
      }
      this.handleEvent({ kind: 'error', session_id: sessionId, turn_id: 'local', message });
    } finally {
      this.sendsInFlight.delete(sessionId);
      this.notify();
    }
  }

  private async listMessagesQuiet(sessionId: string): Promise<MessageList | null> {
    try {
      return await invoke<MessageList>('list_messages', { sessionId });
    } catch (e) {
      log('list_messages', e);
      return null;
    }
  }

  async compact(): Promise<void> {
    const blocker = this.preconditionBlocker();
    if (blocker) return this.showSendBlocker(blocker);
    const sessionId = await this.ensureActiveSession();
    if (!sessionId) return this.showSendBlocker({ kind: 'no_project' });
    if (this.statusOf(sessionId) !== 'idle') return this.notifyToast('当前会话正在执行任务，请等待完成或先停止。');
    this.input = '';
    this.dismissSendHint();
    this.dispatchRun({ type: 'busy_compact', sessionId });
    this.dispatchRun({ type: 'compaction_notice', sessionId, text: NOTICE_MANUAL_STARTED });
    try {
      const r = await invoke<{ compacted: boolean }>('compact_session', { sessionId });
      if (!r?.compacted) {
        this.dispatchRun({ type: 'idle', sessionId });
        if (this.activeSessionId === sessionId) this.notifyToast('当前上下文较短，无需压缩');
        return;
      }
      if (this.activeSessionId === sessionId) {
        await this.reloadMessages(sessionId);
        try {
          const u = await invoke<ContextUsage>('get_session_context_usage', { sessionId });
          if (this.activeSessionId === sessionId) this.contextRatio = u.ratio;
        } catch (e) {
          log('get_session_context_usage', e);
        }
        if (this.activeSessionId !== sessionId) {
          this.dispatchRun({ type: 'idle', sessionId });
          this.dispatchRun({ type: 'clear_compaction_notice', sessionId });
          return;
        }
      }
      this.dispatchRun({ type: 'idle', sessionId });
    } catch (e) {
      this.dispatchRun({ type: 'idle', sessionId });
      this.dispatchRun({ type: 'clear_compaction_notice', sessionId });
      if (this.activeSessionId === sessionId) this.notifyToast(errorText(e));
    }
  }

  cancelTurn(): void {
    const id = this.activeSessionId;
    if (id) void this.stop.cancelTurn(id);
  }

  // ---- clarification ------------------------------------------------------

  async submitClarifyAnswer(selected: string[], custom: string): Promise<void> {
    const sessionId = this.activeSessionId;
    const waiting = this.activeClarify;
    if (!sessionId || !waiting) return;
    this.activeClarify = null;
    this.dispatchRun({ type: 'busy_resume', sessionId });
    const trimmed = custom.trim();
    try {
      await invoke('submit_clarify_answer', {
        req: { session_id: sessionId, question_id: waiting.question.id, selected, custom: trimmed === '' ? null : trimmed },
      });
    } catch (e) {
      await this.reloadMessages(sessionId);
      this.handleEvent({ kind: 'error', session_id: sessionId, turn_id: 'local', message: errorText(e) });
    }
  }

  // ---- model configuration ------------------------------------------------

  async updateSessionConfig(change: Partial<SessionConfig>): Promise<void> {
    if (this.modelLocked) return;
    if (change.model !== undefined && !supportsVision(change.model, this.models) && this.pendingAttachments.length > 0) {
      this.dropPendingAttachments();
      this.notifyToast('当前模型不支持图片输入，已移除待发送图片');
    }
    const session = this.activeSession;
    if (session) {
      const current = this.effectiveSessionConfig;
      const req: Record<string, unknown> = { session_id: session.id };
      for (const key of ['model', 'thinking_enabled', 'thinking_effort'] as const) {
        if (change[key] !== undefined && change[key] !== current[key]) req[key] = change[key];
      }
      if (Object.keys(req).length === 1) return;
      try {
        const updated = await invoke<Session>('update_session', { req });
        this.handleSessionUpdated(updated);
      } catch (e) {
        log('update_session', e);
      }
      return;
    }
    this.handlePendingSessionConfigChange(change);
  }

  handleSessionUpdated(session: Session): void {
    this.sessions = this.sessions.map((s) => (s.id === session.id ? session : s));
    this.pendingSessionConfig = {
      model: canonicalModelId(session.model),
      thinking_enabled: session.thinking_enabled,
      thinking_effort: session.thinking_effort,
    };
    writeLastSessionConfig(safeStorage, this.pendingSessionConfig);
    this.notify();
  }

  handlePendingSessionConfigChange(change: Partial<SessionConfig>): void {
    this.pendingSessionConfig = nextPendingConfig(this.pendingSessionConfig, change, this.models);
    writeLastSessionConfig(safeStorage, this.pendingSessionConfig);
    this.notify();
  }

  chooseModel(id: string): void {
    const info = lookupModel(id, this.models);
    if (info) void this.updateSessionConfig(modelDefaults(info));
  }

  // ---- attachments --------------------------------------------------------

  private dropPendingAttachments(): void {
    for (const a of this.pendingAttachments) {
      try {
        URL.revokeObjectURL(a.previewUrl);
      } catch {
        // nothing held
      }
    }
    this.pendingAttachments = [];
  }

  removePendingAttachment(path: string): void {
    const gone = this.pendingAttachments.filter((a) => a.path === path);
    for (const a of gone) URL.revokeObjectURL(a.previewUrl);
    this.pendingAttachments = this.pendingAttachments.filter((a) => a.path !== path);
    this.notify();
  }

  async addPastedImage(file: Blob, mime: string): Promise<void> {
    if (!this.activeProjectId) return this.showSendBlocker({ kind: 'no_project' });
    if (!supportsVision(this.currentModel(), this.models)) return this.notifyToast(this.visionRefusalText());
    const sessionId = await this.ensureActiveSession();
    const projectId = this.activeProjectId;
    if (!sessionId || !projectId) return this.showSendBlocker({ kind: 'no_project' });
    if (this.pendingAttachments.length >= MAX_IMAGES) return this.notifyToast(`单条消息最多 ${MAX_IMAGES} 张图片`);
    let data: string;
    try {
      data = await blobToBase64(file);
    } catch {
      return this.notifyToast('failed to read image');
    }
    try {
      const saved = await invoke<Attachment>('save_upload', {
        req: { project_id: projectId, filename: `paste.${extensionForMime(mime)}`, mime, data_base64: data },
      });
      if (this.activeSessionId !== sessionId) return;
      this.pendingAttachments = [...this.pendingAttachments, { path: saved.path, mime: saved.mime, previewUrl: URL.createObjectURL(file) }];
      this.notify();
    } catch (e) {
      this.notifyToast(errorText(e));
    }
  }

  // "+": copies files into the project root and mentions them at the cursor.
  async importFiles(files: readonly File[]): Promise<void> {
    if (this.importing || files.length === 0) return;
    if (!this.activeProjectId) return this.showSendBlocker({ kind: 'no_project' });
    await this.ensureActiveSession();
    const projectId = this.activeProjectId;
    if (!projectId) return;
    this.importing = true;
    this.notify();
    const paths: string[] = [];
    try {
      for (const file of files) {
        const name = file.name.split(/[\\/]/).pop() ?? file.name;
        if (file.size > IMPORT_LIMIT_BYTES) {
          await ask(`「${name}」超过 ${IMPORT_LIMIT_BYTES / 1048576}MB 限制，已跳过。`, ['确定'], { title: '文件过大', kind: 'warning' }).catch(() => null);
          continue;
        }
        let data: string;
        try {
          data = await blobToBase64(file);
        } catch {
          continue;
        }
        const path = await this.importOne(projectId, name, data);
        if (path !== null) paths.push(path);
      }
    } finally {
      this.importing = false;
    }
    if (paths.length > 0 && this.activeProjectId === projectId) {
      this.mergeImportedPaths(paths);
      const text = paths.map(mentionText).join(' ') + ' ';
      const at = Math.min(this.cursor, this.input.length);
      this.input = this.input.slice(0, at) + text + this.input.slice(at);
      this.cursor = at + text.length;
      this.cursorAtEnd = false;
      this.placeCursor = this.cursor;
    }
    this.focusRequest += 1;
    this.notify();
  }

  // Set after an import so the composer puts the cursor after the mentions.
  placeCursor: number | null = null;
  // Set by a slash insertion: the composer selects this range when focused.
  placeSelection: { start: number; end: number } | null = null;

  applyTextEdit(edit: TextEdit): void {
    this.input = edit.text;
    this.cursor = edit.selectionEnd;
    this.placeSelection = { start: edit.selectionStart, end: edit.selectionEnd };
    this.focusRequest += 1;
    this.notify();
  }

  // From the palette: no checks, always at the end of the input.
  insertSlashCommandPrompt(id: string): void {
    const item = slashItem(id);
    if (item) this.applyTextEdit(appendSlashChoice(this.input, item));
  }

  // The checks before a popup or menu choice; false stops it.
  async prepareSlashChoice(id: string): Promise<boolean> {
    const item = slashItem(id);
    if (!item) return false;
    if (this.activeClarify && item.prompt === undefined) {
      this.showSendBlocker({ kind: 'clarify_pending' });
      return false;
    }
    if (id === 'compact' && this.activeSessionId && this.statusOf(this.activeSessionId) !== 'idle') {
      this.notifyToast('当前会话正在执行任务，请等待完成或先停止。');
      return false;
    }
    if (this.activeProjectId) await this.ensureActiveSession();
    return true;
  }

  private async importOne(projectId: string, filename: string, data: string): Promise<string | null> {
    const call = (onConflict: string) =>
      invoke<{ path: string; renamed: boolean }>('import_project_file_cmd', {
        req: { project_id: projectId, filename, data_base64: data, on_conflict: onConflict },
      });
    const fail = async (e: unknown) => {
      await ask(errorText(e), ['确定'], { title: '导入失败', kind: 'error' }).catch(() => null);
      return null;
    };
    try {
      return (await call('fail_if_exists')).path;
    } catch (e) {
      if (!errorText(e).includes('file already exists')) return fail(e);
    }
    const choice = await ask(`「${filename}」已存在，如何处理？`, ['覆盖', '另存为', '取消'], {
      title: '文件已存在',
      kind: 'warning',
    }).catch(() => null);
    const mode = choice === '覆盖' ? 'overwrite' : choice === '另存为' ? 'rename' : null;
    if (mode === null) return null;
    try {
      return (await call(mode)).path;
    } catch (e) {
      return fail(e);
    }
  }

  mergeImportedPaths(paths: readonly string[]): void {
    const next = mergeChangedPaths(this.fileEntries, paths, Date.now());
    if (!next) return;
    this.fileEntries = next;
    this.fileRevision += 1;
    this.notify();
  }

  notifyInvalidImagePick(): void {
    this.notifyToast('仅支持 PNG、JPEG、WebP、GIF 图片');
  }

  // ---- starter suggestions ------------------------------------------------

  get hasDeepseekKey(): boolean {
    return this.apiKeyStatus.deepseek === true;
  }

  async handleInitStarter(): Promise<void> {
    if (!this.sessionLoaded || !this.hasDeepseekKey || countUserAssistant(this.messages) > 0) return;
    if (this.initializing || this.stream.busy || this.starterBusy) return;
    this.starterBusy = true;
    try {
      const sessionId = await this.ensureActiveSession();
      if (!sessionId) return this.showSendBlocker({ kind: 'no_project' });
      if (this.starterRequested.has(sessionId)) return;
      this.starterRequested.add(sessionId);
      this.initializing = true;
      this.starterSuggestions = [];
      this.notify();
      try {
        const list = await invoke<string[]>('generate_suggestions', { req: { session_id: sessionId, kind: 'starter' } });
        if (this.activeSessionId === sessionId) {
          if (countUserAssistant(this.messages) === 0 && Array.isArray(list)) this.starterSuggestions = list;
          this.initializing = false;
        }
      } catch (e) {
        log('generate_suggestions', e);
        this.starterRequested.delete(sessionId);
        if (this.activeSessionId === sessionId) this.initializing = false;
      }
    } finally {
      this.starterBusy = false;
      this.notify();
    }
  }
}

