import { beforeEach, describe, expect, it, vi } from 'vitest';
import { calls, handlers, resetBackend, session, workspaceWithProject } from './fakeBackend';

vi.mock('../ipc', async () => (await import('./fakeBackend')).fakeIpc);
vi.mock('../shell', async () => (await import('./fakeBackend')).fakeShell);

beforeEach(resetBackend);

describe('projects and sessions', () => {
  it('two quick new-session presses create one session after the other', async () => {
    const ws = await workspaceWithProject([]);
    let open = 0;
    let overlap = false;
    let n = 0;
    handlers.set('create_session', async () => {
      open += 1;
      overlap ||= open > 1;
      await new Promise((r) => setTimeout(r, 5));
      open -= 1;
      n += 1;
      return session(`new${n}`, `2025-01-0${n}`);
    });
    await Promise.all([ws.projects.createSession(), ws.projects.createSession()]);
    expect(overlap).toBe(false);
    expect(ws.projects.sessions.map((s) => s.id)).toEqual(['new2', 'new1']);
    expect(ws.projects.activeSessionId).toBe('new2');
    expect(calls.find(([name]) => name === 'create_session')?.[1]).toEqual({
      req: { project_id: 'p', title: '新会话', model: 'deepseek-flash', thinking_enabled: true, thinking_effort: 'high' },
    });
  });


  it('deleting the active session activates the most recently updated one; the last leaves none', async () => {
    const ws = await workspaceWithProject([session('a', '2025-01-01'), session('b', '2025-03-01'), session('c', '2025-02-01')]);
    expect(ws.projects.activeSessionId).toBe('b');
    handlers.set('delete_session', () => null);
    await ws.projects.deleteSession('b');
    expect(ws.projects.activeSessionId).toBe('c');
    await ws.projects.deleteSession('c');
    await ws.projects.deleteSession('a');
    expect(ws.projects.activeSessionId).toBeNull();
  });
});
