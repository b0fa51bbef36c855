import { describe, expect, it } from 'vitest';
import { blockerText, checkSendPreconditions, isCompactCommand, type SendCheck } from './sendBlockers';

const ok: SendCheck = { activeProjectId: 'p', parallelAtCapacity: false, model: 'deepseek-flash', models: [], apiKeyStatus: { deepseek: true } };

describe('send blockers', () => {
  it.each([
    ['no project wins over everything', { activeProjectId: null, parallelAtCapacity: true, model: 'x' }, '请先选择或创建项目目录'],
    ['limit before the model checks', { parallelAtCapacity: true, model: 'x' }, '当前已有 3 个任务正在执行，请稍后重试。'],
    ['unknown model', { model: 'x' }, '未知模型无法发送，请新建会话。'],
    ['retired model', { model: 'mimo-v2.5-pro-ultraspeed', apiKeyStatus: { mimo: true } }, '该模型已不可调用。请新建会话选择 MiMo v2.5 Pro。'],
    ['missing key names the service', { model: 'glm-5.3-flash' }, '请先配置 智谱 GLM API Key'],
  ])('%s', (_n, patch, text) => {
    const b = checkSendPreconditions({ ...ok, ...patch } as SendCheck);
    expect(b && blockerText(b)).toBe(text);
  });

  it('passes with a project, a free slot, a known model and its key (alias included)', () => {
    expect(checkSendPreconditions(ok)).toBeNull();
    expect(checkSendPreconditions({ ...ok, model: 'deepseek-v4-flash' })).toBeNull();
    expect(checkSendPreconditions({ ...ok, model: 'glm-5.3-flash' })).toEqual({ kind: 'no_api_key', provider: 'zhipu' });
  });

  it('recognises /compact only on its own', () => {
    expect([' /compact ', '/compact now', '/compac'].map(isCompactCommand)).toEqual([true, false, false]);
  });
});
