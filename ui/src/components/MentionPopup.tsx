import { useEffect, useId, useRef } from 'react';
import { MENTION_HINT, ROOT_GROUP_TITLE, type MentionRow, type MentionView } from '../lib/mentionCandidates';
import { Highlighted } from './Highlighted';
import { FileIcon, FolderIcon } from './icons';

export function MentionPopup({
  view,
  selected,
  onChoose,
  onHover,
  onKeyDown,
}: {
  view: MentionView;
  selected: number;
  onChoose: (r: MentionRow) => void;
  onHover: (i: number) => void;
  onKeyDown: (e: React.KeyboardEvent) => void;
}) {
  const id = useId();
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView?.({ block: 'nearest' });
  }, [selected, view]);
  let index = -1;
  const searching = view.term !== '';
  return (
    // A list of its own in the Tab order too, so a keyboard reaches what it
    // scrolls; the message box's keys drive it as well.
    <div
      ref={list}
      className="composer-popup"
      role="listbox"
      aria-label="引用文件"
      tabIndex={0}
      aria-activedescendant={selected < view.rows.length ? `${id}-${selected}` : undefined}
      data-testid="mention-popup"
      onMouseDown={(e) => e.preventDefault()}
      onKeyDown={onKeyDown}
    >
      {view.scope !== null && (
        <div className="popup-heading">
          ⌂{view.scope.split('/').map((f, i) => (
            <span key={i}> / {f}</span>
          ))}
        </div>
      )}
      {view.scope === null && !searching && (
        <div className="popup-heading">
          {ROOT_GROUP_TITLE} <span className="muted">{MENTION_HINT}</span>
        </div>
      )}
      {view.empty && <div className="muted popup-empty">{view.empty}</div>}
      {view.groups.map((g) => (
        <div key={g.key}>
          {view.scope === null && searching && g.title && <div className="popup-heading">{g.title}</div>}
          {g.rows.map((r) => {
            index += 1;
            const i = index;
            return (
              <div
                key={r.entry.path}
                id={`${id}-${i}`}
                role="option"
                aria-selected={i === selected}
                className={`popup-row${i === selected ? ' selected' : ''}`}
                onMouseEnter={() => onHover(i)}
                onClick={() => onChoose(r)}
              >
                <span className="row-icon">{r.entry.isDir ? <FolderIcon /> : <FileIcon />}</span> <Highlighted text={r.name} positions={r.positions} />
                {searching && r.parent && <span className="muted"> {r.parent}</span>}
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}
