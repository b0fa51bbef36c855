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

  it('another active session resets what belonged to the last one; a session the page made loads nothing', async () => {
    const ws = await workspaceWithProject([session('a', '2025-01-01'), session('b', '2025-02-01')]);
    await vi.waitFor(() => expect(ws.conversation.sessionLoaded).toBe(true));
    ws.attachments.pending = [{ path: '.cache/attachments/x.png', mime: 'image/png', previewUrl: 'blob:x' }];
    ws.suggestions.followup = ['下一步？'];
    ws.notices.notifyToast('提示');
    calls.length = 0;
    ws.projects.setActiveSessionId('a');
    expect([ws.attachments.pending, ws.suggestions.followup, ws.notices.toast]).toEqual([[], [], null]);
    expect(ws.conversation.sessionLoaded).toBe(false);
    await vi.waitFor(() => expect(ws.conversation.sessionLoaded).toBe(true));
    expect(calls.map(([name]) => name)).toEqual(['get_session_context_usage', 'list_messages']);
    handlers.set('create_session', () => session('new', '2025-03-01'));
    calls.length = 0;
    await ws.projects.createSession();
    expect(ws.projects.activeSessionId).toBe('new');
    expect(calls.map(([name]) => name)).toEqual(['create_session', 'get_session_context_usage']);
  });
});
