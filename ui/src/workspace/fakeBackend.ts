// The backend as the stores' tests see it: each command answers from the
// handler a test has set, and every call is recorded. Tests mock '../ipc'
// and '../shell' with fakeIpc and fakeShell.
export type Handler = (args: Record<string, unknown>) => unknown;

export const handlers = new Map<string, Handler>();
export const calls: Array<[string, Record<string, unknown>]> = [];

export const fakeIpc = {
  invoke: async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    const h = handlers.get(name);
    if (!h) throw `no fake for ${name}`;
    return h(args);
  },
  listen: () => () => {},
};

export const fakeShell = { ask: async () => null, openFolder: async () => null };

export function resetBackend(): void {
  handlers.clear();
  calls.length = 0;
}

export const session = (id: string, updated_at: string) => ({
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

// A page with project "p" selected and a DeepSeek key; commands the test
// has not answered yet answer as for an empty project.
export async function workspaceWithProject(sessions: ReturnType<typeof session>[]) {
  const defaults: Record<string, Handler> = {
    list_sessions: () => sessions,
    list_project_files_cmd: () => ({ entries: [], truncated: false }),
    list_messages: () => emptyList,
    get_session_context_usage: () => ({ used_tokens: 0, max_tokens: 1, ratio: 0 }),
  };
  for (const [name, h] of Object.entries(defaults)) if (!handlers.has(name)) handlers.set(name, h);
  const { Workspace } = await import('./Workspace');
  const ws = new Workspace();
  ws.projects.list = [{ id: 'p', name: 'P', root_path: '/p', created_at: '' }];
  ws.keys.apiKeyStatus = { deepseek: true };
  await ws.projects.selectProject('p');
  return ws;
}
