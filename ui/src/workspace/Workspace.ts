import { listen, onConnection, type ConnectionState } from '../ipc';
import { isAgentEvent } from '../lib/events';
import { removeLegacyKeys } from '../lib/prefs';
import { safeStorage } from '../lib/storage';
import { Attachments } from './attachments';
import { Changes } from './changes';
import { Composer } from './composer';
import { Conversation } from './conversation';
import { ProjectFiles } from './files';
import { Keys } from './keys';
import { ModelConfig } from './modelConfig';
import { Notices } from './notices';
import { Palette } from './palette';
import { Projects } from './projects';
import { Runs } from './runs';
import { Suggestions } from './suggestions';
import { Turn } from './turn';

// The page's state: one store per concern, composed here. Components read
// the stores' fields and call their methods; every change notifies the
// subscribers of the shared hub.
export class Workspace {
  readonly changes = new Changes();
  readonly notices = new Notices(this);
  readonly keys = new Keys(this);
  readonly modelConfig = new ModelConfig(this);
  readonly projects = new Projects(this);
  readonly files = new ProjectFiles(this);
  readonly palette = new Palette(this);
  readonly runs = new Runs(this);
  readonly conversation = new Conversation(this);
  readonly suggestions = new Suggestions(this);
  readonly composer = new Composer(this);
  readonly attachments = new Attachments(this);
  readonly turn = new Turn(this);
  // Whether the backend can be reached (always, in the window).
  connection: ConnectionState = 'up';

  subscribe = this.changes.subscribe;
  getVersion = this.changes.getVersion;

  start(): () => void {
    this.modelConfig.load();
    this.keys.load();
    removeLegacyKeys(safeStorage);
    this.projects.load();
    const unlisten = listen('agent-event', (payload) => {
      if (isAgentEvent(payload)) this.turn.applyEvent(payload, true);
    });
    const offConnection = onConnection((state) => {
      this.connection = state;
      this.changes.notify();
      // Events sent while the stream was down are gone: read what was stored.
      if (state !== 'up') return;
      if (this.projects.activeSessionId) void this.conversation.reload(this.projects.activeSessionId);
      if (this.projects.activeProjectId) void this.projects.refreshSessions();
    });
    return () => {
      offConnection();
      unlisten();
      this.runs.stop.dispose();
    };
  }

  // What another active session resets; its history then loads.
  activeSessionChanged(sessionId: string | null, createdByPage: boolean): void {
    this.attachments.dropAll();
    this.notices.toast = null;
    this.suggestions.reset();
    this.composer.focusRequest += 1;
    this.composer.cursorAtEnd = false;
    this.conversation.show(sessionId, createdByPage);
  }
}
