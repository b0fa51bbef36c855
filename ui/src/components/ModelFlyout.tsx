import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { lookupModel, modelSummary, selectableModels, serviceDisplayName, servicesWithModels } from '../lib/catalog';
import type { Workspace } from '../workspace/Workspace';

interface Placement {
  left: number;
  width: number;
  maxHeight: number;
  top?: number;
  bottom?: number;
}

// Above the trigger where the whole flyout fits there, else below it; where
// it fits on neither side, over the trigger, within the window (and
// scrolling inside where it is taller than the window). `natural` is the
// flyout's own height, 0 before it is known.
export function flyoutPlacement(
  trigger: { left: number; top: number; bottom: number; width: number },
  win: { width: number; height: number },
  natural = 0,
): Placement {
  const width = Math.min(Math.max(trigger.width, 300), win.width - 16);
  const left = Math.max(8, Math.min(trigger.left, win.width - 8 - width));
  const maxHeight = Math.max(160, Math.min(natural > 0 ? natural : 480, win.height - 16));
  const above = trigger.top - 16;
  const below = win.height - trigger.bottom - 16;
  if (above >= maxHeight) return { left, width, maxHeight, bottom: win.height - trigger.top + 8 };
  if (below >= maxHeight) return { left, width, maxHeight, top: trigger.bottom + 8 };
  return { left, width, maxHeight, top: Math.max(8, Math.min(trigger.bottom + 8, win.height - 8 - maxHeight)) };
}

// The flyout's whole height with its borders, however high it may be now.
const natural = (el: HTMLElement | null) => (el ? el.scrollHeight + el.offsetHeight - el.clientHeight : 0);

const samePlace = (a: Placement | null, b: Placement) =>
  a !== null && a.left === b.left && a.width === b.width && a.maxHeight === b.maxHeight && a.top === b.top && a.bottom === b.bottom;

export function ModelFlyout({
  ws,
  triggerRef,
  onClose,
}: {
  ws: Workspace;
  triggerRef: RefObject<HTMLElement | null>;
  onClose: () => void;
}) {
  const config = ws.modelConfig.effectiveSessionConfig;
  const current = lookupModel(config.model, ws.modelConfig.models);
  const services = servicesWithModels(ws.modelConfig.models);
  const [shown, setShown] = useState(current?.provider ?? services[0] ?? 'deepseek');
  const [place, setPlace] = useState<Placement | null>(null);
  const locked = ws.modelConfig.modelLocked;

  const flyout = useRef<HTMLDivElement>(null);
  const placeNow = () => {
    const el = triggerRef.current;
    if (!el) return;
    const next = flyoutPlacement(el.getBoundingClientRect(), { width: window.innerWidth, height: window.innerHeight }, natural(flyout.current));
    setPlace((old) => (samePlace(old, next) ? old : next));
  };
  // Placed again after each drawing: what it shows (a service's models, the
  // thinking options) changes its height.
  useLayoutEffect(placeNow);
  useLayoutEffect(() => {
    const el = triggerRef.current;
    if (!el) return;
    const update = () => placeNow();
    const ro = new ResizeObserver(update);
    ro.observe(el);
    window.addEventListener('resize', update);
    window.addEventListener('scroll', update, true);
    return () => {
      ro.disconnect();
      window.removeEventListener('resize', update);
      window.removeEventListener('scroll', update, true);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [triggerRef]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (triggerRef.current?.contains(t) || document.getElementById('model-flyout')?.contains(t)) return;
      onClose();
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onDown);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onDown);
    };
  }, [onClose, triggerRef]);

  const chooseService = (p: string) => {
    setShown(p);
    if (!locked && p !== current?.provider) {
      const first = selectableModels(ws.modelConfig.models).find((m) => m.provider === p);
      if (first) ws.modelConfig.chooseModel(first.id);
    }
  };
  const models = selectableModels(ws.modelConfig.models).filter((m) => m.provider === shown);
  const thinkingOn = config.thinking_enabled || !current?.supports_thinking_toggle;

  return (
    <>
      <div className="flyout-backdrop" onClick={onClose} />
      <div
        id="model-flyout"
        ref={flyout}
        className="model-flyout"
        role="dialog"
        aria-label="模型"
        style={place ? { left: place.left, width: place.width, maxHeight: place.maxHeight, top: place.top, bottom: place.bottom } : { visibility: 'hidden' }}
      >
        <div className="flyout-head">
          <div>
            <div className="flyout-title">模型</div>
            <div className="muted">{modelSummary(config, ws.modelConfig.models)}</div>
            {locked && <div className="muted">对话开始后不可更改</div>}
          </div>
          <button type="button" onClick={onClose}>
            关闭
          </button>
        </div>
        {locked ? (
          <p className="flyout-body">当前会话已锁定模型配置。</p>
        ) : (
          <div className="flyout-body">
            <h4>Provider</h4>
            <div className="provider-grid">
              {services.map((p) => (
                <button key={p} type="button" className={`provider${p === shown ? ' selected' : ''}`} onClick={() => chooseService(p)}>
                  {serviceDisplayName(p)}
                  {ws.keys.apiKeyStatus[p] !== true && (
                    <span className="no-key">
                      <span className="dot amber" />
                      未配置 API Key
                    </span>
                  )}
                </button>
              ))}
            </div>
            <h4>选择模型</h4>
            <div role="radiogroup" className="model-list">
              {models.map((m) => (
                <label key={m.id} className="model-row">
                  <input type="radio" name="model" checked={current?.id === m.id} onChange={() => ws.modelConfig.chooseModel(m.id)} />
                  {m.label}
                  {m.supports_vision && (
                    <span className="tag" title="支持视觉">
                      视觉
                    </span>
                  )}
                </label>
              ))}
            </div>
            <h4>思考</h4>
            {current && current.provider === shown ? (
              <div className="thinking">
                {current.supports_thinking_toggle ? (
                  <label>
                    <input
                      type="checkbox"
                      checked={config.thinking_enabled}
                      onChange={(e) => void ws.modelConfig.updateSessionConfig({ thinking_enabled: e.target.checked })}
                    />
                    启用思考模式
                  </label>
                ) : (
                  <p className="muted">此模型始终启用思考</p>
                )}
                {current.thinking_efforts.length > 0 && thinkingOn && (
                  <div className="efforts" role="group" aria-label="思考强度">
                    <span>思考强度</span>
                    {current.thinking_efforts.map((e) => (
                      <button
                        key={e}
                        type="button"
                        className={config.thinking_effort === e ? 'selected' : ''}
                        aria-pressed={config.thinking_effort === e}
                        onClick={() => void ws.modelConfig.updateSessionConfig({ thinking_effort: e })}
                      >
                        {e}
                      </button>
                    ))}
                  </div>
                )}
                {current.supports_thinking_toggle && current.thinking_efforts.length === 0 && (
                  <p className="muted">当前模型不支持调节思考强度</p>
                )}
              </div>
            ) : (
              <p className="muted">选择此 Provider 的模型后可配置思考选项</p>
            )}
          </div>
        )}
      </div>
    </>
  );
}
