import { describe, expect, it } from 'vitest';
import { BUILTIN_MODELS, modelSummary, nextPendingConfig, revalidatePendingConfig, validateStoredConfig } from './catalog';
import { decideRestore, KEY_LAYOUT, KEY_LAST_WORKSPACE, layoutStorage, readLastWorkspace } from './prefs';
import type { KeyValueStore } from './storage';

function memory(init: Record<string, string> = {}): KeyValueStore & { data: Record<string, string> } {
  const data = { ...init };
  return {
    data,
    getItem: (k) => (Object.hasOwn(data, k) ? data[k] : null),
    setItem: (k, v) => {
      data[k] = v;
    },
    removeItem: (k) => {
      delete data[k];
    },
  };
}

const DEFAULT = { model: 'deepseek-flash', thinking_enabled: true, thinking_effort: 'high' };

describe('stored session configuration', () => {
  it.each([
    ['alias read as deepseek-flash', { model: 'deepseek-v4-flash', thinking_enabled: false, thinking_effort: 'low' }, { model: 'deepseek-flash', thinking_enabled: false, thinking_effort: 'low' }],
    ['kept when valid', { model: 'kimi-k3', thinking_enabled: true, thinking_effort: 'max' }, { model: 'kimi-k3', thinking_enabled: true, thinking_effort: 'max' }],
    ['unknown effort', { model: 'kimi-k3', thinking_enabled: true, thinking_effort: 'extreme' }, DEFAULT],
    ['not selectable', { model: 'kimi-k2.6', thinking_enabled: true, thinking_effort: 'high' }, DEFAULT],
    ['thinking as text', { model: 'kimi-k3', thinking_enabled: 'true', thinking_effort: 'max' }, DEFAULT],
    ['not an object', ['kimi-k3'], DEFAULT],
  ])('%s', (_name, stored, want) => {
    expect(validateStoredConfig(stored, [])).toEqual(want);
  });

  it('revalidation against the backend list falls back when the model is gone', () => {
    const listed = BUILTIN_MODELS.filter((m) => m.id !== 'kimi-k3');
    const cfg = { model: 'kimi-k3', thinking_enabled: true, thinking_effort: 'max' };
    expect(revalidatePendingConfig(cfg, listed)).toEqual(DEFAULT);
    expect(revalidatePendingConfig(cfg, BUILTIN_MODELS)).toEqual(cfg);
  });

  it('a new model without a session starts from its defaults', () => {
    const kimi = nextPendingConfig({ ...DEFAULT, thinking_enabled: false }, { model: 'kimi-k3' }, BUILTIN_MODELS);
    expect(kimi).toEqual({ model: 'kimi-k3', thinking_enabled: true, thinking_effort: 'max' });
    expect(nextPendingConfig(DEFAULT, { thinking_enabled: false }, BUILTIN_MODELS)).toEqual({ ...DEFAULT, thinking_enabled: false });
  });

  it.each([
    [{ model: 'mimo-v2.5-pro-ultraspeed', thinking_enabled: true, thinking_effort: 'high' }, 'MiMo v2.5 Pro Ultraspeed · 已不可调用'],
    [{ model: 'deepseek-flash', thinking_enabled: false, thinking_effort: 'high' }, 'DeepSeek Flash · 思考关闭'],
    [{ model: 'kimi-k3', thinking_enabled: false, thinking_effort: 'max' }, 'Kimi K3 · max'],
    [{ model: 'mimo-v2.5', thinking_enabled: true, thinking_effort: 'high' }, 'MiMo v2.5'],
    [{ model: 'mystery', thinking_enabled: true, thinking_effort: 'high' }, 'mystery'],
  ])('summary of %j', (cfg, want) => {
    expect(modelSummary(cfg, [])).toBe(want);
  });
});

describe('stored workspace and layout', () => {
  it('restores only a stored project that is still listed', () => {
    const cases: Array<[string | undefined, string[], string]> = [
      ['{"projectId":"p1","sessionId":"s1"}', ['p0', 'p1'], 'select'],
      ['{"projectId":"gone"}', ['p0'], 'forget'],
      ['{"projectId":"p1"}', [], 'none'],
      [undefined, ['p0', 'p1'], 'none'],
      ['{"projectId":"  "}', ['p0'], 'none'],
      ['not json', ['p0'], 'none'],
    ];
    for (const [text, ids, want] of cases) {
      const store = memory(text === undefined ? {} : { [KEY_LAST_WORKSPACE]: text });
      expect([text, decideRestore(readLastWorkspace(store), ids).kind]).toEqual([text, want]);
    }
    expect(readLastWorkspace(memory({ [KEY_LAST_WORKSPACE]: '{"projectId":"p","sessionId":" "}' }))).toEqual({ projectId: 'p' });
  });

  it('a bad stored layout is removed so the defaults apply', () => {
    for (const bad of ['{"sidebar":-1,"chat":60,"right":20}', '{"sidebar":20,"chat":60}', '[20,60,20]', 'x']) {
      const store = memory({ [KEY_LAYOUT]: bad });
      expect(layoutStorage(store).getItem(KEY_LAYOUT)).toBeNull();
      expect(store.data[KEY_LAYOUT]).toBeUndefined();
    }
    const good = '{"sidebar":25,"chat":55,"right":20}';
    expect(layoutStorage(memory({ [KEY_LAYOUT]: good })).getItem(KEY_LAYOUT)).toBe(good);
  });
});
