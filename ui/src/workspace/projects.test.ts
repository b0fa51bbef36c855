import { beforeEach, describe, expect, it, vi } from 'vitest';

type Handler = (args: Record<string, unknown>) => unknown;
const handlers = new Map<string, Handler>();
const calls: Array<[string, Record<string, unknown>]> = [];

vi.mock('../ipc', () => ({
  invoke: async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    const h = handlers.get(name);
    if (!h) throw `no fake for ${name}`;
    return h(args);
  },
  listen: () => () => {},
}));
vi.mock('../shell', () => ({ ask: async () => null, openFolder: async () => null }));

const { Workspace } = await import('./Workspace');

const session = (id: string, updated_at: string) => ({
  id,
  project_id: 'p',
  title: id,
  model: 'deepseek-flash',
  thinking_enabled: true,
  thinking_effort: 'high',
  created_at: updated_at,
  updated_at,
});
const emptyList = { messages: [], tool_calls: [], clarify_pending: null };

async function workspaceWithProject(sessions: ReturnType<typeof session>[]) {
  handlers.set('list_sessions', () => sessions);
  handlers.set('list_project_files_cmd', () => ({ entries: [], truncated: false }));
  handlers.set('list_messages', () => emptyList);
  handlers.set('get_session_context_usage', () => ({ used_tokens: 0, max_tokens: 1, ratio: 0 }));
  const ws = new Workspace();
  ws.projects.list = [{ id: 'p', name: 'P', root_path: '/p', created_at: '' }];
  ws.keys.apiKeyStatus = { deepseek: true };
  await ws.projects.selectProject('p');
  return ws;
}

beforeEach(() => {
  handlers.clear();
  calls.length = 0;
});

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
