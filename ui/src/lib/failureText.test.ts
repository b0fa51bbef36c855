import { describe, expect, it } from 'vitest';
import { CarrierError, UNREACHABLE_TEXT } from './carrierError';
import { dialogText, explainFailure, shownTurnError } from './failureText';

describe('failure texts', () => {
  it.each([
    ["Couldn't resolve host name: Could not resolve host: api.example.com", '无法解析服务器地址'],
    ["Couldn't connect to server: Failed to connect to 127.0.0.1 port 9", '无法连接到服务器'],
    ['Timeout was reached: Connection timed out after 15000 milliseconds', '连接超时'],
    ['No application is registered as handling this file', '没有可以打开这类文件的应用程序'],
  ])('%s gets a Chinese sentence and stays as detail', (raw, start) => {
    const f = explainFailure(raw);
    expect(f.text.startsWith(start)).toBe(true);
    expect(f.detail).toBe(raw);
  });

  it('keeps our own texts and unknown ones; a fallback takes only English', () => {
    expect(explainFailure('path escapes project sandbox')).toEqual({ text: 'path escapes project sandbox' });
    expect(explainFailure('文件已存在')).toEqual({ text: '文件已存在' });
    expect(explainFailure('update manifest answered status 404', '无法完成更新。')).toEqual({
      text: '无法完成更新。',
      detail: 'update manifest answered status 404',
    });
    expect(explainFailure('已是最新', '无法完成更新。')).toEqual({ text: '已是最新' });
    expect(explainFailure(new CarrierError('unreachable', 'Failed to fetch'))).toEqual({ text: UNREACHABLE_TEXT, detail: 'Failed to fetch' });
  });

  it('moves the system cause out of the keychain sentence', () => {
    const f = explainFailure('系统钥匙串不可用（no D-Bus session bus）。可以把密钥写入数据目录中的 config.toml');
    expect(f).toEqual({ text: '系统钥匙串不可用。可以把密钥写入数据目录中的 config.toml', detail: 'no D-Bus session bus' });
  });

  it('a failed model call shows a sentence in place of the client text; the fixed ones stay', () => {
    const raw = "Couldn't resolve host name: Could not resolve host: api.deepseek.com";
    const net = shownTurnError({ message: `网络连接失败：${raw}`, code: 'network', detail: raw, hint: 'h' });
    expect(net).toEqual({ message: '网络连接失败：无法解析服务器地址，请检查网络连接、DNS 或代理设置。', code: 'network', detail: raw, hint: 'h' });
    const odd = shownTurnError({ message: '网络连接失败：socket closed', code: 'network' });
    expect(odd).toEqual({ message: '网络连接失败：无法连接到模型服务。', code: 'network', detail: 'socket closed' });
    for (const fixed of ['Reached maximum tool steps (64)', '模型服务鉴权失败：invalid api key', 'Gemini 网络连接失败，请检查系统代理、TUN 或网络']) {
      expect(shownTurnError({ message: fixed, code: fixed.startsWith('模型') ? 'auth' : undefined }).message).toBe(fixed);
    }
  });

  it('a turn ended by an unreadable answer, no key or a cut stream reads once, in Chinese', () => {
    const parse = shownTurnError({ message: 'parse error: invalid SSE JSON' });
    expect(parse.message).toBe('模型服务返回了无法识别的内容，回复没有完成。');
    expect(parse.detail).toBe('parse error: invalid SSE JSON');
    expect(parse.hint).toBe('可直接重新发送；若持续失败请切换模型');
    expect(shownTurnError({ message: 'missing api key' }).message).toBe('没有找到该模型服务的 API Key。');
    const cut = shownTurnError({ message: '模型响应未正常结束：模型响应未正常结束', code: 'stream_incomplete', hint: 'h' });
    expect(cut).toEqual({ message: '模型响应未正常结束', code: 'stream_incomplete', hint: 'h' });
  });

  it('a dialog puts the detail on its own line', () => {
    expect(dialogText('更新失败：', { text: '连接超时。', detail: 'Timeout was reached' })).toBe('更新失败：连接超时。\n\n详情：Timeout was reached');
    expect(dialogText('更新失败：', { text: '签名无效' })).toBe('更新失败：签名无效');
  });
});
