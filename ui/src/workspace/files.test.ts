import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { calls, handlers, resetBackend, session, workspaceWithProject } from './fakeBackend';

vi.mock('../ipc', async () => (await import('./fakeBackend')).fakeIpc);
vi.mock('../shell', async () => (await import('./fakeBackend')).fakeShell);

let listing: { path: string; is_dir: boolean; modified_ms: number }[] = [];
const ids = { session_id: 's1', turn_id: 't' };

async function workspace() {
  listing = [{ path: 'README.md', is_dir: false, modified_ms: 1 }];
  handlers.set('list_project_files_cmd', () => ({ entries: listing, truncated: false }));
  const ws = await workspaceWithProject([session('s1', '')]);
  await vi.waitFor(() => expect(ws.files.loaded).toBe(true));
  return ws;
}

beforeEach(resetBackend);
afterEach(() => vi.useRealTimers());

it('a tool result of a listed session merges its changed paths and raises the revision once', async () => {
  const ws = await workspace();
  ws.turn.handleEvent({ kind: 'tool_result', id: 'c1', ok: true, summary: '', duration_ms: 1, changed_paths: ['out/report/index.html'], ...ids });
  expect(ws.files.revision).toBe(1);
  expect(ws.files.entries.map((e) => [e.path, e.isDir])).toEqual([
    ['out', true],
    ['out/report', true],
    ['out/report/index.html', false],
    ['README.md', false],
  ]);
  ws.turn.handleEvent({ kind: 'tool_result', id: 'c2', ok: false, summary: '', duration_ms: 1, changed_paths: ['x.md'], ...ids });
  ws.turn.handleEvent({ kind: 'tool_result', id: 'c3', ok: true, summary: '', duration_ms: 1, changed_paths: ['y.md'], ...ids, session_id: 'other' });
  expect(ws.files.revision).toBe(1);
});

it('turn completions 300 ms apart reload the index once, 500 ms after the last, raising the revision only on change', async () => {
  const ws = await workspace();
  vi.useFakeTimers();
  const reloads = () => calls.filter(([c]) => c === 'list_project_files_cmd').length;
  const before = reloads();
  ws.turn.handleEvent({ kind: 'turn_complete', ...ids, session_id: 'elsewhere' });
  await vi.advanceTimersByTimeAsync(300);
  ws.turn.handleEvent({ kind: 'turn_complete', ...ids, session_id: 'elsewhere' });
  await vi.advanceTimersByTimeAsync(499);
  expect(reloads()).toBe(before);
  await vi.advanceTimersByTimeAsync(1);
  expect(reloads()).toBe(before + 1);
  expect(ws.files.revision).toBe(0);
  listing = [...listing, { path: 'new.md', is_dir: false, modified_ms: 2 }];
  ws.turn.handleEvent({ kind: 'turn_complete', ...ids, session_id: 'elsewhere' });
  await vi.advanceTimersByTimeAsync(500);
  expect(ws.files.revision).toBe(1);
  expect(ws.files.entries.map((e) => e.path)).toContain('new.md');
});
