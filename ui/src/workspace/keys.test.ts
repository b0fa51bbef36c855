import { beforeEach, describe, expect, it, vi } from 'vitest';
import { handlers, resetBackend, workspaceWithProject } from './fakeBackend';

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
});
