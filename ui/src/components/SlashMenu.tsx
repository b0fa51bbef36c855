import { useEffect, useRef, useState } from 'react';
import { SLASH_CATEGORIES, SLASH_ITEMS, type SlashCategory, type SlashItem } from '../lib/slashItems';
import type { AgentsMdStatus } from '../workspace/files';

const AGENTS_LINE: Partial<Record<AgentsMdStatus, string>> = {
  loaded: 'AGENTS.md 已就绪，Agent 会自动注入',
  loading: '正在扫描项目文件…',
  missing: '尚无 AGENTS.md，可用 /init 生成',
};

export function SlashMenu({
  agentsMd,
  onChoose,
  onClose,
}: {
  agentsMd: AgentsMdStatus;
  onChoose: (item: SlashItem) => void;
  onClose: () => void;
}) {
  const [tab, setTab] = useState<SlashCategory>('command');
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('pointerdown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, [onClose]);
  return (
    <div className="composer-popup slash-menu" ref={box} data-testid="slash-menu">
      <div className="slash-tabs" role="tablist">
        {SLASH_CATEGORIES.map((c) => (
          <button key={c.id} type="button" role="tab" aria-selected={tab === c.id} className={tab === c.id ? 'selected' : ''} onClick={() => setTab(c.id)}>
            {c.label}
          </button>
        ))}
      </div>
      {tab === 'command' && AGENTS_LINE[agentsMd] && <div className="muted popup-empty">{AGENTS_LINE[agentsMd]}</div>}
      {SLASH_ITEMS.filter((i) => i.category === tab).map((i) => (
        <button key={i.id} type="button" className="popup-row menu-row" onClick={() => onChoose(i)}>
          <code>/{i.id}</code> <span className="strong">{i.label}</span> <span className="muted">{i.description}</span>
        </button>
      ))}
    </div>
  );
}
