import { invoke } from '../ipc';
import type { Session } from '../lib/types';
import { log, Store } from './common';

// The command palette: open or not, and the sessions of every project.
export class Palette extends Store {
  open = false;
  sessions: Session[] = [];

  private ticket = 0;

  setOpen(open: boolean): void {
    if (open && !this.open) void this.refreshSessions();
    this.open = open;
    this.notify();
  }

  async refreshSessions(): Promise<void> {
    const ticket = ++this.ticket;
    try {
      const projects = this.page.projects.list;
      const lists = await Promise.all(projects.map((p) => invoke<Session[]>('list_sessions', { projectId: p.id })));
      if (ticket !== this.ticket) return;
      this.sessions = lists.flatMap((l) => (Array.isArray(l) ? l : []));
      this.notify();
    } catch (e) {
      log('list_sessions', e);
    }
  }
}
