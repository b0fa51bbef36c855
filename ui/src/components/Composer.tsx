import { useEffect, useMemo, useRef, useState } from 'react';
import { supportsVision } from '../lib/catalog';
import { backspaceUnit, deleteUnit } from '../lib/editing';
import { mentionQueryAt, mentionText } from '../lib/mention';
import { mentionView, type MentionRow } from '../lib/mentionCandidates';
import { applySlashChoice, matchSlashItems, slashTokenAt, type SlashMatch } from '../lib/slash';
import { SLASH_ITEMS, type SlashItem } from '../lib/slashItems';
import { LIMIT_TEXT } from '../lib/runState';
import { blockerText } from '../lib/sendBlockers';
import { STOP_WATCHDOG_MS } from '../lib/stopWatchdog';
import { acceptedImageMime, IMAGE_MIMES } from '../workspace/attachments';
import type { Workspace } from '../workspace/Workspace';
import { ImageIcon } from './icons';
import { MentionPopup } from './MentionPopup';
import { SlashMenu } from './SlashMenu';
import { SlashPopup } from './SlashPopup';

const DEFAULT_PLACEHOLDER = 'Enter 发送，Shift+Enter 换行，@ 引用，/ 任务模板，+ 上传文件，可粘贴或选图片';
const STOPPING_PLACEHOLDER = `正在停止当前任务…（等待工具结束，最多约 ${Math.round(STOP_WATCHDOG_MS / 1000)} 秒）`;

// An empty box has nothing to page through: PageUp and PageDown there go to
// the conversation, as if pressed in it. True when it took the key.
function pagesConversation(e: React.KeyboardEvent<HTMLTextAreaElement>): boolean {
  if (e.key !== 'PageUp' && e.key !== 'PageDown') return false;
  if (e.currentTarget.value !== '' || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return false;
  const list = document.querySelector('[data-testid="messages"]');
  if (!list) return false;
  const passed = new KeyboardEvent('keydown', { key: e.key, bubbles: true, cancelable: true });
  list.dispatchEvent(passed);
  return passed.defaultPrevented;
}

export function Composer({ ws, overlayOpen, onPreview }: { ws: Workspace; overlayOpen: boolean; onPreview: (url: string) => void }) {
  const area = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const importer = useRef<HTMLInputElement>(null);
  const s = ws.runs.stream;
  const status = ws.projects.activeSessionId ? ws.runs.statusOf(ws.projects.activeSessionId) : 'idle';
  const clarify = ws.conversation.activeClarify !== null;
  const disabled = s.busy || ws.suggestions.initializing || clarify || ws.attachments.importing;
  const limitIdle = status === 'idle' && ws.runs.parallelAtCapacity;
  const offline = ws.turn.offlineBlocker();
  const hasContent = ws.composer.input.trim() !== '' || ws.attachments.pending.length > 0;
  const placeholder = ws.suggestions.initializing
    ? '正在分析文档…'
    : ws.attachments.importing
      ? '正在导入文件…'
      : clarify
        ? '请先回答上方澄清问题'
      : status === 'stopping'
        ? STOPPING_PLACEHOLDER
        : limitIdle
          ? LIMIT_TEXT
          : s.busy
            ? '等待回复中…'
            : DEFAULT_PLACEHOLDER;
  const visionOk = supportsVision(ws.projects.activeSession?.model ?? ws.modelConfig.pendingSessionConfig.model, ws.modelConfig.models);

  // Popups follow the text before the cursor.
  const [caret, setCaret] = useState(0);
  const [menuOpen, setMenuOpen] = useState(false);
  const [selected, setSelected] = useState(0);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const at = Math.min(caret, ws.composer.input.length);
  const mention = disabled ? null : mentionQueryAt(ws.composer.input, at);
  const mentionOn = mention !== null && ws.files.entries.length > 0;
  const slash = disabled || mentionOn || menuOpen ? null : slashTokenAt(ws.composer.input, at);
  const popupKey = mentionOn ? `@${mention.start}:${mention.query}` : slash ? `/${slash.start}:${slash.query}` : null;
  const shown = popupKey !== null && popupKey !== dismissed ? popupKey : null;
  const mView = useMemo(() => (mentionOn && shown ? mentionView(ws.files.entries, mention.query) : null), [mentionOn, shown, ws.files.entries, mention?.query]); // eslint-disable-line react-hooks/exhaustive-deps
  const sGroups = useMemo(() => (slash && shown ? matchSlashItems(SLASH_ITEMS, slash.query) : null), [slash?.query, shown]); // eslint-disable-line react-hooks/exhaustive-deps
  const sFlat: SlashMatch[] = sGroups ? sGroups.flatMap((g) => g.matches) : [];
  const rowCount = mView ? mView.rows.length : sFlat.length;
  useEffect(() => setSelected(0), [popupKey]);
  useEffect(() => {
    if (dismissed !== null && popupKey !== dismissed) setDismissed(null);
  }, [popupKey, dismissed]);

  const syncCaret = (el: HTMLTextAreaElement) => {
    ws.composer.cursor = el.selectionStart;
    setCaret(el.selectionStart);
  };
  const setText = (text: string, start: number, end = start) => {
    ws.composer.setInput(text);
    ws.composer.cursor = end;
    setCaret(end);
    requestAnimationFrame(() => {
      const el = area.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(start, end);
    });
  };
  const chooseMention = (row: MentionRow, browse: boolean) => {
    if (!mention) return;
    const token = browse ? `@${row.entry.path}/` : `${mentionText(row.entry.path)} `;
    const text = ws.composer.input.slice(0, mention.start) + token + ws.composer.input.slice(at);
    setText(text, mention.start + token.length);
  };
  const chooseSlash = async (item: SlashItem) => {
    setMenuOpen(false);
    const before = ws.composer.input;
    const cursor = at;
    if (!(await ws.composer.prepareSlashChoice(item.id))) return;
    const edit = applySlashChoice(before, cursor, item);
    const after = slashTokenAt(edit.text, edit.selectionEnd);
    setDismissed(after ? `/${after.start}:${after.query}` : null);
    setText(edit.text, edit.selectionStart, edit.selectionEnd);
  };

  // Focus comes back when the composer is usable again or the session
  // changes; a box that kept it while read-only keeps its caret too.
  const wasDisabled = useRef(disabled);
  const firstRequest = useRef(ws.composer.focusRequest);
  useEffect(() => {
    const el = area.current;
    const allowed = ws.projects.activeProjectId !== null && !overlayOpen;
    const kept = el !== null && el === document.activeElement;
    if (wasDisabled.current && !disabled && el && !kept && allowed && !menuOpen && !shown && ws.composer.placeCursor === null) {
      el.focus();
      el.setSelectionRange(0, 0);
    }
    wasDisabled.current = disabled;
  }, [disabled, overlayOpen, ws.projects.activeProjectId]);
  useEffect(() => {
    const el = area.current;
    if (!el || ws.composer.focusRequest === firstRequest.current) return;
    if (ws.projects.activeProjectId === null || overlayOpen || el.readOnly) return;
    el.focus();
    const sel = ws.composer.placeSelection;
    const pos = ws.composer.placeCursor ?? (ws.composer.cursorAtEnd ? el.value.length : 0);
    ws.composer.placeCursor = null;
    ws.composer.placeSelection = null;
    if (sel) el.setSelectionRange(sel.start, sel.end);
    else el.setSelectionRange(pos, pos);
    setCaret(el.selectionEnd);
  }, [ws.composer.focusRequest]); // eslint-disable-line react-hooks/exhaustive-deps

  // The popup's keys, pressed in the message box or in the list itself;
  // true when the key was the popup's.
  const onPopupKey = (e: React.KeyboardEvent): boolean => {
    if (!shown || !(mView || sGroups)) return false;
    const k = e.key;
    if (k === 'ArrowDown' || k === 'ArrowUp') {
      e.preventDefault();
      if (rowCount > 0) setSelected((i) => (i + (k === 'ArrowDown' ? 1 : rowCount - 1)) % rowCount);
      return true;
    }
    if (k === 'Escape') {
      e.preventDefault();
      setDismissed(shown);
      return true;
    }
    // Shift+Tab leaves the box for the list itself.
    if ((k === 'Enter' || k === 'Tab') && !e.shiftKey) {
      e.preventDefault();
      if (rowCount === 0) return true;
      const i = Math.min(selected, rowCount - 1);
      if (mView) {
        const row = mView.rows[i];
        chooseMention(row, k === 'Tab' && row.entry.isDir);
      } else void chooseSlash(sFlat[i].item);
      return true;
    }
    return false;
  };
  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (pagesConversation(e)) return e.preventDefault();
    // Read-only while it waits: the focus stays, nothing is edited or sent.
    if (disabled) return;
    if (onPopupKey(e)) return;
    const el = e.currentTarget;
    const collapsed = el.selectionStart === el.selectionEnd;
    if (collapsed && !e.shiftKey && (e.key === 'Backspace' || e.key === 'Delete')) {
      const unit = e.key === 'Backspace' ? backspaceUnit(el.value, el.selectionStart) : deleteUnit(el.value, el.selectionStart);
      if (unit) {
        e.preventDefault();
        setText(unit.text, unit.cursor);
        return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      if (!disabled && hasContent) void ws.turn.sendMessage();
    }
  };
  const onPaste = (e: React.ClipboardEvent<HTMLTextAreaElement>) => {
    if (disabled) {
      e.preventDefault();
      return;
    }
    for (const item of Array.from(e.clipboardData?.items ?? [])) {
      if (item.kind === 'file' && IMAGE_MIMES.includes(item.type)) {
        const file = item.getAsFile();
        if (!file) continue;
        e.preventDefault();
        void ws.attachments.addPastedImage(file, item.type);
        return;
      }
    }
  };
  const onPick = (files: FileList | null) => {
    for (const f of Array.from(files ?? [])) {
      const mime = acceptedImageMime(f);
      if (!mime) ws.attachments.notifyInvalidImagePick();
      else void ws.attachments.addPastedImage(f, mime);
    }
    if (picker.current) picker.current.value = '';
  };

  const listKey = (e: React.KeyboardEvent) => {
    // Tab leaves the list as anywhere else; only the box uses it to choose.
    if (e.key === 'Tab' || !onPopupKey(e)) return;
    // Back to the message box once the list is done with.
    if (e.key === 'Escape') area.current?.focus();
  };
  const showStop = (status === 'running' || status === 'stopping') && !clarify;
  return (
    <div className="composer">
      {shown && mView && <MentionPopup view={mView} selected={selected} onHover={setSelected} onChoose={(r) => chooseMention(r, false)} onKeyDown={listKey} />}
      {shown && sGroups && (
        <SlashPopup groups={sGroups} selected={selected} onHover={setSelected} onChoose={(m) => void chooseSlash(m.item)} onKeyDown={listKey} />
      )}
      {menuOpen && <SlashMenu agentsMd={ws.files.agentsMdStatus} onChoose={(i) => void chooseSlash(i)} onClose={() => setMenuOpen(false)} />}
      {ws.attachments.pending.length > 0 && ws.projects.activeProjectId && (
        <div className="thumbs pending">
          {ws.attachments.pending.map((a) => (
            <span key={a.path} className="pending-thumb">
              <button type="button" className="thumb" aria-label="待发送图片，点击放大" onClick={() => onPreview(a.previewUrl)}>
                <img src={a.previewUrl} alt="待发送图片" />
              </button>
              {!disabled && (
                <button type="button" className="icon remove" aria-label="移除图片" onClick={() => ws.attachments.remove(a.path)}>
                  ×
                </button>
              )}
            </span>
          ))}
        </div>
      )}
      <textarea
        ref={area}
        className="composer-input"
        aria-label="消息"
        rows={3}
        value={ws.composer.input}
        // Read-only rather than disabled while it waits, so the focus stays.
        readOnly={disabled}
        aria-disabled={disabled || undefined}
        placeholder={placeholder}
        onChange={(e) => {
          syncCaret(e.target);
          ws.composer.setInput(e.target.value);
        }}
        onSelect={(e) => syncCaret(e.currentTarget)}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
      />
      <div className="composer-toolbar">
        <button
          type="button"
          className="icon plus"
          aria-label="上传文件到项目根目录"
          title="上传文件到项目根目录"
          disabled={disabled}
          onClick={() => (ws.projects.activeProjectId ? importer.current?.click() : ws.notices.showSendBlocker({ kind: 'no_project' }))}
        >
          +
        </button>
        <input
          ref={importer}
          type="file"
          hidden
          multiple
          onChange={(e) => {
            const files = Array.from(e.target.files ?? []);
            e.target.value = '';
            void ws.attachments.importFiles(files);
          }}
        />
        <button
          type="button"
          className="icon"
          aria-label="选择图片附件"
          title={!ws.projects.activeProjectId ? '请先选择项目' : !visionOk ? '当前模型不支持图片输入' : '选择图片附件'}
          disabled={disabled}
          onClick={() => picker.current?.click()}
        >
          <ImageIcon />
        </button>
        <input
          ref={picker}
          type="file"
          hidden
          multiple
          accept={['image/*', ...IMAGE_MIMES, '.png', '.jpg', '.jpeg', '.webp', '.gif'].join(',')}
          onChange={(e) => onPick(e.target.files)}
        />
        <button
          type="button"
          className="icon slash-btn"
          aria-label="斜杠命令"
          title={ws.projects.activeProjectId ? '斜杠命令（/init 等可执行命令）' : '请先选择项目'}
          disabled={disabled}
          onPointerDown={(e) => e.nativeEvent.stopPropagation()}
          onClick={() => setMenuOpen((o) => !o)}
        >
          /
        </button>
        <span className="spacer" />
        {showStop ? (
          <button type="button" className="stop" disabled={status === 'stopping'} onClick={() => ws.runs.cancelTurn()}>
            {status === 'stopping' ? '停止中…' : '停止'}
          </button>
        ) : (
          <button
            type="button"
            className="primary send"
            disabled={disabled || !hasContent || limitIdle || offline !== null}
            title={limitIdle ? LIMIT_TEXT : offline ? blockerText(offline) : undefined}
            onClick={() => void ws.turn.sendMessage()}
          >
            {s.busy ? '发送中' : '发送'}
          </button>
        )}
      </div>
    </div>
  );
}

