import { invoke } from '../ipc';
import {
  canonicalModelId,
  lookupModel,
  modelDefaults,
  nextPendingConfig,
  revalidatePendingConfig,
  supportsVision,
  visionModelLabels,
} from '../lib/catalog';
import { countUserAssistant } from '../lib/messages';
import { readLastSessionConfig, writeLastSessionConfig } from '../lib/prefs';
import { safeStorage } from '../lib/storage';
import type { ModelInfo, Session, SessionConfig } from '../lib/types';
import { log, Store } from './common';
import type { Workspace } from './Workspace';

// The model catalogue and the model, thinking and effort of the active
// session, or of the next one while none is active.
export class ModelConfig extends Store {
  models: ModelInfo[] = [];
  pendingSessionConfig: SessionConfig;

  constructor(page: Workspace) {
    super(page);
    this.pendingSessionConfig = readLastSessionConfig(safeStorage, []);
  }

  load(): void {
    void invoke<ModelInfo[]>('list_models')
      .then((models) => {
        if (!Array.isArray(models) || models.length === 0) return;
        this.models = models;
        this.pendingSessionConfig = revalidatePendingConfig(this.pendingSessionConfig, models);
        this.notify();
      })
      .catch((e) => log('list_models', e));
  }

  get effectiveSessionConfig(): SessionConfig {
    const s = this.page.projects.activeSession;
    return s
      ? { model: canonicalModelId(s.model), thinking_enabled: s.thinking_enabled, thinking_effort: s.thinking_effort }
      : this.pendingSessionConfig;
  }

  // A session keeps its model once it has a conversation.
  get modelLocked(): boolean {
    if (!this.page.projects.activeSessionId) return false;
    const chat = this.page.conversation;
    return !chat.sessionLoaded || countUserAssistant(chat.messages) > 0;
  }

  currentModel(): string {
    return this.page.projects.activeSession?.model ?? this.pendingSessionConfig.model;
  }

  supportsImages(): boolean {
    return supportsVision(this.currentModel(), this.models);
  }

  visionRefusalText(): string {
    return `当前模型不支持图片输入，请选用 ${visionModelLabels(this.models)}`;
  }

  async updateSessionConfig(change: Partial<SessionConfig>): Promise<void> {
    if (this.modelLocked) return;
    const attachments = this.page.attachments;
    if (change.model !== undefined && !supportsVision(change.model, this.models) && attachments.pending.length > 0) {
      attachments.dropAll();
      this.page.notices.notifyToast('当前模型不支持图片输入，已移除待发送图片');
    }
    const session = this.page.projects.activeSession;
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
    const projects = this.page.projects;
    projects.sessions = projects.sessions.map((s) => (s.id === session.id ? session : s));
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
}
