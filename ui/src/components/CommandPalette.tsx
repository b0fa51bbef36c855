import { useEffect, useMemo, useRef, useState } from 'react';
import { filterPalette, paletteItems, type PaletteItem } from '../lib/palette';
import type { Workspace } from '../workspace/Workspace';
import { useDialogFocus } from './useDialogFocus';

export function CommandPalette({ ws }: { ws: Workspace }) {
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const sections = useMemo(() => filterPalette(paletteItems(ws.projects.list, ws.palette.sessions), query), [ws.projects.list, ws.palette.sessions, query]);
  const flat = sections.flatMap((s) => s.items);
  const close = () => ws.palette.setOpen(false);

  useDialogFocus(box, () => field.current);
  // The focus stays in the field: the chosen row is scrolled into view.
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [selected, sections]);
  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node)) ws.palette.setOpen(false);
    };
    document.addEventListener('pointerdown', onDown);
    return () => document.removeEventListener('pointerdown', onDown);
  }, [ws]);

  const choose = (item: PaletteItem | undefined) => {
    if (!item) return;
    close();
    const [kind, ...rest] = item.id.split(':');
    if (item.id === 'action:add-project') void ws.projects.addProjectFromDialog();
    else if (item.id === 'action:new-session') {
      if (ws.projects.activeProjectId) void ws.projects.createSession();
      else ws.notices.promptAddProject();
    } else if (kind === 'project') void ws.projects.selectProject(rest.join(':'));
    else if (kind === 'session') {
      const s = ws.palette.sessions.find((x) => item.id === `session:${x.project_id}:${x.id}`);
      if (s) void ws.projects.selectProject(s.project_id, { preferredSessionId: s.id });
    } else if (kind === 'command') ws.composer.insertSlashCommandPrompt(rest.join(':'));
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      setSelected((i) => Math.min(i + 1, flat.length - 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((i) => Math.max(i - 1, 0));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      choose(flat[selected]);
    }
  };

  let index = -1;
  return (
    <div className="palette-backdrop">
      <div className="palette" role="dialog" aria-modal="true" aria-label="命令面板" ref={box} onKeyDown={onKeyDown}>
        <input
          ref={field}
          className="palette-input"
          role="combobox"
          aria-label="搜索项目、会话、命令"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-autocomplete="list"
          aria-activedescendant={flat.length > 0 ? `palette-option-${Math.min(selected, flat.length - 1)}` : undefined}
          placeholder="搜索项目、会话、命令…"
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setSelected(0);
          }}
        />
        {flat.length === 0 && <p className="muted inspector-pad">无匹配结果</p>}
        <div className="palette-list" id="palette-list" role="listbox" aria-label="搜索结果" ref={list}>
          {sections.map((s) => (
            <div key={s.group} className="palette-group" role="group" aria-labelledby={`palette-group-${s.group}`}>
              <div className="palette-heading" id={`palette-group-${s.group}`} role="presentation">
                {s.title}
              </div>
              {s.items.map((item) => {
                index += 1;
                const i = index;
                return (
                  <div
                    key={item.id}
                    id={`palette-option-${i}`}
                    role="option"
                    aria-selected={i === selected}
                    className={`palette-item${i === selected ? ' selected' : ''}`}
                    onMouseEnter={() => setSelected(i)}
                    onClick={() => choose(item)}
                  >
                    <span className="palette-label">{item.label}</span>
                    <span className="muted palette-desc">{item.description}</span>
                  </div>
                );
              })}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
