import { describe, expect, it } from 'vitest';
import { argsText, failedToolSummary } from './toolSummary';

describe('failed tool summaries', () => {
  it('explains a busy file', () => {
    expect(failedToolSummary(JSON.stringify({ error: 'file_busy', path: 'a.docx' })).busyText).toBe('文件 a.docx 已被其他会话占用，请稍后重试。');
    expect(failedToolSummary(JSON.stringify({ error: 'file_busy', path: 'a', blocking_session_id: 's1' })).busyText).toBe('文件 a 已被会话 s1占用，请稍后重试。');
    expect(failedToolSummary(JSON.stringify({ error: 'file_busy', path: 'a', message: '忙' })).busyText).toBe('忙');
  });
  it('shortens a long detail and cuts a raw headline', () => {
    const detail = 'a'.repeat(400) + 'b'.repeat(400) + 'c'.repeat(200);
    const s = failedToolSummary(JSON.stringify({ error: ' ', message: 'm', detail, hint: 'h' }));
    expect(s).toEqual({ headline: 'm', detail: `${'a'.repeat(400)}…${'c'.repeat(200)}`, hint: 'h' });
    expect(failedToolSummary('x'.repeat(300)).headline).toBe(`${'x'.repeat(240)}…`);
  });
  it('shows arguments compactly', () => {
    expect([argsText(undefined), argsText({}), argsText({ path: 'a.md' }), argsText({ n: 1 })]).toEqual(['{}', '{}', 'path: a.md', '{\n  "n": 1\n}']);
  });
});
