import type { SlashGroup, SlashMatch } from '../lib/slash';
import { Highlighted } from './Highlighted';

export const SLASH_NO_MATCH = '无匹配命令，试试 word、pdf、read';

export function SlashPopup({
  groups,
  selected,
  onChoose,
  onHover,
  onKeyDown,
}: {
  groups: SlashGroup[];
  selected: number;
  onChoose: (m: SlashMatch) => void;
  onHover: (i: number) => void;
  onKeyDown: (e: React.KeyboardEvent) => void;
}) {
  let index = -1;
  return (
    // In the Tab order as the "@" list is, so a keyboard reaches what it
    // scrolls; the message box's keys drive it as well.
    <div
      className="composer-popup"
      role="listbox"
      aria-label="斜杠命令"
      tabIndex={0}
      data-testid="slash-popup"
      onMouseDown={(e) => e.preventDefault()}
      onKeyDown={onKeyDown}
    >
      {groups.length === 0 && <div className="muted popup-empty">{SLASH_NO_MATCH}</div>}
      {groups.map((g) => (
        <div key={g.category}>
          <div className="popup-heading">{g.label}</div>
          {g.matches.map((m) => {
            index += 1;
            const i = index;
            return (
              <div
                key={m.item.id}
                role="option"
                aria-selected={i === selected}
                className={`popup-row${i === selected ? ' selected' : ''}`}
                onMouseEnter={() => onHover(i)}
                onClick={() => onChoose(m)}
              >
                <code>/{m.item.id}</code> <span className="strong">
                  <Highlighted text={m.item.label} positions={m.labelPositions} />
                </span>{' '}
                <span className="muted">{m.item.description}</span>
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}
