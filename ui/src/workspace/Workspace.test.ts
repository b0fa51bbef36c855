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
  ws.projects = [{ id: 'p', name: 'P', root_path: '/p', created_at: '' }];
  ws.apiKeyStatus = { deepseek: true };
  await ws.selectProject('p');
  return ws;
}

beforeEach(() => {
  handlers.clear();
  calls.length = 0;
});

describe('workspace', () => {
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
    await Promise.all([ws.createSession(), ws.createSession()]);
    expect(overlap).toBe(false);
    expect(ws.sessions.map((s) => s.id)).toEqual(['new2', 'new1']);
    expect(ws.activeSessionId).toBe('new2');
    expect(calls.find(([name]) => name === 'create_session')?.[1]).toEqual({
      req: { project_id: 'p', title: '新会话', model: 'deepseek-flash', thinking_enabled: true, thinking_effort: 'high' },
    });
  });

  it('a send refused for the turn limit keeps the text, shows the banner and the error', async () => {
    const ws = await workspaceWithProject([session('s1', '2025-01-01')]);
    handlers.set('send_message', () => {
      throw '当前已有 3 个任务正在执行，请稍后重试。';
    });
    ws.setInput('  写一份总结  ');
    await ws.sendMessage();
    expect(ws.input).toBe('写一份总结');
    expect(ws.sendHint).toEqual({ kind: 'parallel_limit' });
    expect(ws.stream.turnError?.message).toBe('当前已有 3 个任务正在执行，请稍后重试。');
    expect(ws.statusOf('s1')).toBe('idle');
    expect(ws.messages).toEqual([]);
  });

  it('a waiting question blocks sending; /compact with blanks compacts', async () => {
    const ws = await workspaceWithProject([session('s1', '2025-01-01')]);
    ws.activeClarify = { toolCallId: 'c', question: { id: 'q', kind: 'single', prompt: 'P', options: [], allow_custom: true, min_selections: 1 } };
    ws.setInput('hi');
    await ws.sendMessage();
    expect(ws.sendHint).toEqual({ kind: 'clarify_pending' });
    ws.activeClarify = null;
    handlers.set('compact_session', () => ({ compacted: false, before_tokens: 1, after_tokens: 1 }));
    ws.setInput('  /compact  ');
    await ws.sendMessage();
    expect(calls.some(([name]) => name === 'send_message')).toBe(false);
    expect(calls.filter(([name]) => name === 'compact_session')).toEqual([['compact_session', { sessionId: 's1' }]]);
    expect(ws.visionToast).toBe('当前上下文较短，无需压缩');
  });

  it('deleting the active session activates the most recently updated one; the last leaves none', async () => {
    const ws = await workspaceWithProject([session('a', '2025-01-01'), session('b', '2025-03-01'), session('c', '2025-02-01')]);
    expect(ws.activeSessionId).toBe('b');
    handlers.set('delete_session', () => null);
    await ws.deleteSession('b');
    expect(ws.activeSessionId).toBe('c');
    await ws.deleteSession('c');
    await ws.deleteSession('a');
    expect(ws.activeSessionId).toBeNull();
  });
});
