import { beforeEach, describe, expect, it, vi } from 'vitest';
import { keyPlaceNote } from '../components/KeysDrawer';
import { calls, handlers, resetBackend, session, workspaceWithProject } from './fakeBackend';

vi.mock('../ipc', async () => (await import('./fakeBackend')).fakeIpc);
vi.mock('../shell', async () => (await import('./fakeBackend')).fakeShell);

beforeEach(resetBackend);

describe('keys', () => {
  it('a save refused for want of a keychain is thrown for the row and remembered; other refusals are not', async () => {
    const ws = await workspaceWithProject([]);
    handlers.set('set_api_key', () => {
      throw 'keychain error: locked';
    });
    await expect(ws.keys.saveKey('kimi', 'k')).rejects.toBe('keychain error: locked');
    expect(ws.keys.keychainUnavailable).toBe(false);
    const refusal = '系统钥匙串不可用（no session bus）。可以把密钥写入数据目录中的 config.toml：/d/config.toml，在 [api_keys] 表中写一行：服务名 = "密钥"。';
    handlers.set('clear_api_key', () => {
      throw refusal;
    });
    await expect(ws.keys.clearKey('deepseek')).rejects.toBe(refusal);
    expect(ws.keys.keychainUnavailable).toBe(true);
    expect(ws.keys.apiKeyStatus.deepseek).toBe(true);
  });

  it('a saved key marks its service and clears the send blocker that asked for it', async () => {
    const ws = await workspaceWithProject([]);
    handlers.set('set_api_key', () => null);
    ws.notices.showSendBlocker({ kind: 'no_api_key', provider: 'kimi' });
    await ws.keys.saveKey('kimi', 'k');
    expect(ws.keys.apiKeyStatus.kimi).toBe(true);
    expect(ws.notices.sendHint).toBeNull();
  });

  it('a key written into config.toml while the page runs counts at the next send, and its source is told', async () => {
    const ws = await workspaceWithProject([session('s1', '2025-01-01')]);
    ws.keys.apiKeyStatus = {};
    let inFile = false;
    handlers.set('has_api_key', () => inFile);
    handlers.set('get_api_key_source', ({ provider }) => (inFile && provider === 'deepseek' ? 'config_file' : 'none'));
    handlers.set('send_message', () => null);
    ws.composer.setInput('hi');
    await ws.turn.sendMessage();
    expect(ws.notices.sendHint).toEqual({ kind: 'no_api_key', provider: 'deepseek' });
    expect(calls.some(([name]) => name === 'send_message')).toBe(false);
    inFile = true;
    await ws.turn.sendMessage();
    expect(calls.filter(([name]) => name === 'send_message')).toHaveLength(1);
    expect(ws.keys.apiKeyStatus.deepseek).toBe(true);
    expect(ws.notices.sendHint).toBeNull();
    await vi.waitFor(() => expect(ws.keys.keySource.deepseek).toBe('config_file'));
  });

  it.each([
    [false, [], 'API Key 保存在系统钥匙串，不会写入项目或日志。'],
    [false, ['DeepSeek'], 'DeepSeek 的 API Key 从数据目录中的 config.toml 读取，其余保存在系统钥匙串，不会写入项目或日志。'],
    [true, [], '系统钥匙串不可用：API Key 从数据目录中的 config.toml 读取，不会写入项目或日志。'],
  ])('the drawer note (keychain unavailable %s, from the file %j)', (unavailable, fromFile, note) => {
    expect(keyPlaceNote(unavailable, fromFile)).toBe(note);
  });
});
