import { useEffect, useRef, useState } from 'react';
import { MODEL_SERVICES, serviceDisplayName } from '../lib/catalog';
import type { Workspace } from '../workspace/Workspace';
import { Drawer } from './Drawer';
import { FailureNote } from './FailureNote';
import { explainFailure, type ShownFailure } from '../lib/failureText';


function KeyRow({ ws, service, has, highlighted }: { ws: Workspace; service: string; has: boolean; highlighted: boolean }) {
  const [text, setText] = useState('');
  const [error, setError] = useState<ShownFailure | null>(null);
  const [editing, setEditing] = useState(false);
  const row = useRef<HTMLDivElement>(null);
  const tavily = service === 'tavily';
  useEffect(() => {
    if (highlighted) row.current?.scrollIntoView?.({ block: 'nearest' });
  }, [highlighted]);
  const save = async () => {
    const key = text.trim();
    if (key === '') return setError({ text: tavily ? '请输入 Tavily API Key' : '请输入 API Key' });
    try {
      await ws.keys.saveKey(service, key);
    } catch (e) {
      setError(explainFailure(e));
    }
  };
  const clear = async () => {
    try {
      await ws.keys.clearKey(service);
    } catch (e) {
      setError(explainFailure(e));
    }
  };
  const showEditor = !has || editing;
  const ring = highlighted ? (has ? ' highlighted' : ' highlighted ring') : '';
  return (
    <div id={`api-key-${service}`} ref={row} className={`key-row${ring}`} data-testid={`key-row-${service}`}>
      <div className="key-row-head">
        <span className="strong">{serviceDisplayName(service)}</span>
        {has ? <span className="ok-text">已保存</span> : <span className="warn-text">未配置</span>}
        {has && ws.keys.keySource[service] === 'config_file' && <span className="muted">来自 config.toml</span>}
        {has && (
          <span className="key-actions">
            <button type="button" onClick={() => setEditing((v) => !v)}>
              更换
            </button>
            <button type="button" onClick={() => void clear()}>
              清空
            </button>
          </span>
        )}
      </div>
      {showEditor && (
        <div className="key-editor">
          <input
            type="password"
            autoComplete="off"
            aria-label={`${serviceDisplayName(service)} API Key`}
            placeholder={has ? '输入新 Key 可覆盖保存' : tavily ? '输入 Tavily API Key' : '输入 API Key'}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) void save();
            }}
          />
          <button type="button" className="primary" onClick={() => void save()}>
            保存
          </button>
        </div>
      )}
      {error && <FailureNote failure={error} />}
      {service === 'google' && (
        <p className="muted note">自动跟随系统代理或 VPN。使用代理客户端时，请开启其系统代理或 TUN 模式。</p>
      )}
    </div>
  );
}

// Where the keys in use are read from, as the backend reports it.
export function keyPlaceNote(keychainUnavailable: boolean, fromFile: readonly string[]): string {
  if (keychainUnavailable) return '系统钥匙串不可用：API Key 从数据目录中的 config.toml 读取，不会写入项目或日志。';
  if (fromFile.length > 0)
    return `${fromFile.join('、')} 的 API Key 从数据目录中的 config.toml 读取，其余保存在系统钥匙串，不会写入项目或日志。`;
  return 'API Key 保存在系统钥匙串，不会写入项目或日志。';
}

export function KeysDrawer({ ws }: { ws: Workspace }) {
  const anyKey = ws.keys.anyModelKey;
  const target = ws.notices.highlightApiKeyProvider;
  const [open, setOpen] = useState(!anyKey || (target !== null && target !== 'tavily'));
  const block = useRef<HTMLDetailsElement>(null);
  useEffect(() => ws.keys.load(), [ws]);
  useEffect(() => setOpen(!anyKey), [anyKey]);
  useEffect(() => {
    if (target && target !== 'tavily') {
      setOpen(true);
      block.current?.scrollIntoView?.({ block: 'nearest' });
    }
  }, [target]);
  const configured = MODEL_SERVICES.filter((s) => ws.keys.apiKeyStatus[s] === true).map(serviceDisplayName);
  const fromFile = [...MODEL_SERVICES, 'tavily']
    .filter((s) => ws.keys.keySource[s] === 'config_file')
    .map(serviceDisplayName);
  return (
    <Drawer
      title="密钥与服务"
      backdropLabel="关闭密钥与服务"
      onClose={() => ws.notices.closeCredentials()}
      testId="keys-drawer"
      // Opened for a missing key: straight into that key's field.
      initialFocus={() => (target ? document.querySelector<HTMLInputElement>(`#api-key-${target} input`) : null)}
    >
      <section>
        <h3>LLM</h3>
        <details
          id="sidebar-api-keys"
          ref={block}
          open={open}
          onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}
        >
          <summary className="key-block-title">
            <span className="key-block-head">
              <span className="disclosure" aria-hidden="true">
                {open ? '▾' : '▸'}
              </span>
              API Key
            </span>
            {configured.length > 0 ? (
              // Each name stays whole; the list breaks only between names.
              <span className="ok-text key-block-names">
                {configured.map((name, i) => (
                  <span key={name}>{i < configured.length - 1 ? `${name}、` : name}</span>
                ))}
              </span>
            ) : (
              <span className="warn-text">未配置</span>
            )}
            {!open && configured.length > 0 && <span className="muted key-block-more">展开可添加或更换其他服务的 Key</span>}
          </summary>
          {MODEL_SERVICES.map((s) => {
            const has = ws.keys.apiKeyStatus[s] === true;
            return (
              <KeyRow key={`${s}:${has}`} ws={ws} service={s} has={has} highlighted={target === s} />
            );
          })}
        </details>
      </section>
      <section>
        <h3>搜索服务</h3>
        <KeyRow key={`tavily:${ws.keys.tavilyHasKey}`} ws={ws} service="tavily" has={ws.keys.tavilyHasKey} highlighted={target === 'tavily'} />
      </section>
      <p className="muted note">{keyPlaceNote(ws.keys.keychainUnavailable, fromFile)}</p>
    </Drawer>
  );
}
