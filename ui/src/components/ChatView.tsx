import { type KeyboardEvent, type PointerEvent, type ReactNode, memo, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import { shownTurnError } from '../lib/failureText';
import { activityText, answeredClarifications, isVisibleMessage, parseAttachments } from '../lib/messages';
import { markdownPieces } from '../lib/pieces';
import type { MessageRecord } from '../lib/types';
import type { Workspace } from '../workspace/Workspace';
import { HistoryClarifyCard } from './ClarifyCard';
import { Markdown } from './Markdown';
import { Thumbnail } from './Thumbnail';

// A very long text the user pasted (a document) shows folded: its
// beginning, the whole on request. Answers are never folded.
export const FOLD_FROM = 20_000;
const FOLD_SHOWN = 3_000;

function foldedHead(text: string): string {
  const cut = text.lastIndexOf('\n', FOLD_SHOWN);
  return text.slice(0, cut > FOLD_SHOWN / 2 ? cut : FOLD_SHOWN);
}

// The conversation is laid out as units: a message, or a piece of a long
// one, each a row of the list. Every row is in the document (those away
// from the view from just after the first drawing); those near the view are
// drawn in full (Markdown), the others as their plain text at the height
// they last had, so the scroll bar, find, selection and copy cover the
// whole conversation.
interface Unit {
  key: string;
  m: MessageRecord;
  piece: number;
  last: boolean;
  text: string;
  folded: boolean;
}

function unitsOf(messages: MessageRecord[], unfolded: Set<string>): Unit[] {
  const out: Unit[] = [];
  for (const m of messages) {
    const content = m.content ?? '';
    const folded = m.role === 'user' && content.length >= FOLD_FROM && !unfolded.has(m.id);
    const pieces = folded ? [content] : markdownPieces(content);
    pieces.forEach((text, piece) => {
      out.push({ key: piece === 0 ? m.id : `${m.id}#${piece}`, m, piece, last: piece === pieces.length - 1, text, folded });
    });
  }
  return out;
}

// Drawn again only when its own unit changes: a long turn must not
// re-render every earlier answer for each event.
const Bubble = memo(function Bubble({
  projectId,
  u,
  onPreview,
  onFold,
}: {
  projectId: string | null;
  u: Unit;
  onPreview: (url: string) => void;
  onFold: (id: string, row: HTMLElement | null) => void;
}) {
  const { m } = u;
  const user = m.role === 'user';
  const pending = user && m.id.startsWith('pending-');
  const attachments = user && u.piece === 0 ? parseAttachments(m.attachments_json) : [];
  const reasoning = m.reasoning_content ?? '';
  const long = user && (m.content ?? '').length >= FOLD_FROM;
  const joins = `${u.piece > 0 ? ' joins-prev' : ''}${u.last ? '' : ' joins-next'}`;
  // Folded, the toggle follows the beginning shown; unfolded, it heads the text.
  const toggle = (
    <button type="button" className="link fold-toggle" aria-expanded={!u.folded} onClick={(e) => onFold(m.id, e.currentTarget.closest<HTMLElement>('.message-row'))}>
      {u.folded ? `展开全文（共 ${(m.content ?? '').length} 字）` : '收起'}
    </button>
  );
  return (
    <article className={`bubble ${user ? 'user' : 'assistant'}${pending ? ' pending' : ''}${joins}`} data-role={m.role}>
      {u.piece === 0 && (
        <div className="caption">
          {user ? '你' : '助手'}
          {pending && <span className="muted"> 发送中…</span>}
        </div>
      )}
      {u.piece === 0 && !user && reasoning.trim() !== '' && (
        <details className="reasoning">
          <summary>思考过程</summary>
          <div className="plain">{reasoning}</div>
        </details>
      )}
      {attachments.length > 0 && projectId && (
        <div className="thumbs">
          {attachments.map((a) => (
            <Thumbnail key={a.path} projectId={projectId} path={a.path} mime={a.mime} label="消息图片附件" onOpen={onPreview} />
          ))}
        </div>
      )}
      {long && u.piece === 0 && !u.folded && toggle}
      {u.text !== '' && (u.folded ? <Markdown text={foldedHead(u.text)} keep /> : <Markdown text={u.text} keep />)}
      {long && u.folded && toggle}
    </article>
  );
});

// A row far from the view: its text only, at its remembered height.
const FarRow = memo(function FarRow({ u, height }: { u: Unit; height: number }) {
  const user = u.m.role === 'user';
  return (
    <div className={`message-row far ${user ? 'user' : 'assistant'}`} data-mid={u.m.id} data-key={u.key} style={{ height }}>
      {u.piece === 0 ? `${user ? '你' : '助手'}\n` : ''}
      {u.text}
    </div>
  );
});

// A streaming answer in pieces: only the last one, still growing, is parsed
// again at each event.
function StreamingContent({ text }: { text: string }) {
  const pieces = markdownPieces(text);
  return (
    <>
      {pieces.map((p, i) => (
        <Markdown key={i} text={p} keep={i < pieces.length - 1} />
      ))}
    </>
  );
}

export function isEmptyChat(ws: Workspace): boolean {
  if (!ws.projects.activeProjectId) return true;
  const s = ws.runs.stream;
  return !ws.conversation.messages.some(isVisibleMessage) && s.streamingContent === '' && s.streamingReasoning === '' && !s.busy;
}

// Rows are drawn in full one screen above and below the view. A row not
// drawn yet counts as a fixed part and a part per character, both learnt
// from the rows that were.
const FIRST_PX_PER_CHAR = 0.5;
const ROW_BASE_PX = 64;
// Far rows go in runs of this many units at most; runs filled with their
// text per idle moment after the first drawing.
const FAR_RUN = 32;
const FILL_RUNS = 8;

interface Range {
  start: number;
  end: number; // exclusive
}

// The first index whose row ends below `y`, in row tops `pos` (n + 1 long).
function rowAt(pos: Float64Array, y: number): number {
  let lo = 0;
  let hi = pos.length - 2;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (pos[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return Math.max(0, lo);
}

export function ChatView({ ws, onPreview }: { ws: Workspace; onPreview: (url: string) => void }) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const lastTop = useRef(0);
  // The session whose messages have been drawn and scrolled to once.
  const opened = useRef<string | null>(null);
  const smoothUntil = useRef(0);
  // Measured row heights by unit key, and their totals for the guess.
  const heights = useRef(new Map<string, number>());
  const measured = useRef({ px: 0, chars: 0, count: 0 });
  const guessed = useRef(new Map<string, number>());
  // The first row in view and where it stood, so that rows measured or
  // drawn above it do not move what is shown.
  const anchor = useRef<{ key: string; i: number; offset: number } | null>(null);
  // Rows drawn in full at the last drawing, and whether the focus was in a
  // row that is drawn no longer.
  const full = useRef(new Map<string, { u: Unit; i: number }>());
  const refocus = useRef(false);
  // Where each unit's row stood at the last drawing (see rowOf).
  const placed = useRef({ child: new Int32Array(0), inRun: new Int32Array(0) });
  // Runs (by block of FAR_RUN units) that hold their rows: at first only
  // those near the view, the others filled in when the page is idle, so a
  // long conversation shows its end before it puts all its text in the page.
  const filled = useRef(new Set<number>());
  const [, bumpFill] = useReducer((n: number) => n + 1, 0);
  // While the scroll bar's thumb is dragged, rows are not drawn in full: the
  // thumb then follows the pointer exactly, over rows that show their text.
  const dragging = useRef(false);
  const unfolded = useRef(new Set<string>()).current;
  const [unfoldCount, bumpUnfold] = useReducer((n: number) => n + 1, 0);
  const [range, setRange] = useState<Range & { key: string | null }>({ key: null, start: 0, end: 0 });
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const s = ws.runs.stream;
  const sessionId = ws.projects.activeSessionId;
  const messages = ws.conversation.messages;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const units = useMemo(() => unitsOf(messages.filter(isVisibleMessage), unfolded), [messages, unfoldCount]);
  const cards = answeredClarifications(ws.conversation.toolCalls);
  const activity = s.busy ? activityText(s.liveTools) : null;
  const streaming = s.streamingContent !== '' || s.streamingReasoning !== '';
  const lastUnit = units[units.length - 1];
  const turnError = s.turnError ? shownTurnError(s.turnError) : null;

  const prevSession = useRef(sessionId);
  const prevBusy = useRef(s.busy);
  if (prevSession.current !== sessionId || (!prevBusy.current && s.busy)) following.current = true;
  if (prevSession.current !== sessionId) {
    heights.current.clear();
    guessed.current.clear();
    unfolded.clear();
    filled.current.clear();
    measured.current = { px: 0, chars: 0, count: 0 };
    anchor.current = null;
  }
  prevSession.current = sessionId;
  prevBusy.current = s.busy;

  const guess = (u: Unit) => {
    const { px, chars, count } = measured.current;
    const rate = count > 0 && chars > 0 ? Math.max(0, px - ROW_BASE_PX * count) / chars : FIRST_PX_PER_CHAR;
    return Math.round(ROW_BASE_PX + (u.folded ? FOLD_SHOWN : u.text.length) * rate);
  };
  // A row's guess is kept once made, so that learning more from other rows
  // does not move what is shown.
  const heightOf = (u: Unit) => {
    const known = heights.current.get(u.key) ?? guessed.current.get(u.key);
    if (known !== undefined) return known;
    const h = guess(u);
    if (measured.current.count > 0) guessed.current.set(u.key, h);
    return h;
  };
  const tops = () => {
    const pos = new Float64Array(units.length + 1);
    for (let i = 0; i < units.length; i += 1) pos[i + 1] = pos[i] + heightOf(units[i]);
    return pos;
  };
  const viewHeight = () => scroller.current?.clientHeight || window.innerHeight;
  // Where the rows begin within the scrolled area (its padding).
  const rowsTop = (el: HTMLDivElement) =>
    content.current ? content.current.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop : 0;
  const wanted = (over: number, pos = tops()): Range => {
    if (units.length === 0) return { start: 0, end: 0 };
    const el = scroller.current;
    const view = viewHeight();
    const total = pos[units.length];
    const top = following.current || !el ? total - view : el.scrollTop - rowsTop(el);
    const start = rowAt(pos, top - over);
    const end = Math.max(start + 1, rowAt(pos, top + view + over) + 1);
    return { start, end: Math.min(units.length, end) };
  };
  // While following the end, the last rows; else what the view last asked for.
  const shown: Range =
    following.current || range.key !== sessionId
      ? wanted(viewHeight())
      : { start: Math.min(range.start, units.length), end: Math.min(range.end, units.length) };

  // A row holding an end of the selection keeps its form, so that the
  // selection survives scrolling away from it.
  const keep = new Set<string>();
  const sel = typeof document !== 'undefined' ? document.getSelection() : null;
  for (const node of [sel?.anchorNode, sel?.focusNode]) {
    const el = node instanceof Element ? node : node?.parentElement;
    const row = el && content.current?.contains(el) ? el.closest<HTMLElement>('.message-row') : null;
    if (row?.dataset.key && full.current.has(row.dataset.key)) keep.add(row.dataset.key);
  }
  const drawnFull = (i: number) => (i >= shown.start && i < shown.end) || keep.has(units[i].key);
  // Focus in a row that is drawn no longer goes to the conversation itself.
  const focused = typeof document !== 'undefined' ? document.activeElement : null;
  const focusRow = focused && content.current?.contains(focused) ? focused.closest<HTMLElement>('.message-row') : null;
  if (focusRow?.dataset.key) {
    const i = units.findIndex((u) => u.key === focusRow.dataset.key);
    refocus.current = i < 0 || !drawnFull(i);
  }

  // Where each unit's row stood at the last drawing: its child of the
  // content, and its place in that run of far rows (-1: the child itself).
  const rowOf = (key: string, i = units.findIndex((u) => u.key === key)) => {
    const { child, inRun } = placed.current;
    const c = i >= 0 && i < child.length ? content.current?.children[child[i]] : undefined;
    const row = inRun[i] >= 0 ? c?.children[inRun[i]] : c;
    return row instanceof HTMLElement && row.dataset.key === key ? row : null;
  };
  const recordAnchor = () => {
    const el = scroller.current;
    if (!el || units.length === 0) return;
    const pos = tops();
    const top = el.scrollTop - rowsTop(el);
    const i = rowAt(pos, top + 1);
    const row = rowOf(units[i].key, i);
    anchor.current = row ? { key: units[i].key, i, offset: row.getBoundingClientRect().top - el.getBoundingClientRect().top } : null;
  };
  // Runs of far rows in or near the view are laid out before the frame
  // that shows them (the browser's own check comes a frame late, a blank
  // one when the view jumps), and stay laid out.
  const reveal = () => {
    const el = scroller.current;
    const inner = content.current;
    if (!el || !inner || units.length === 0) return;
    const pos = tops();
    const view = el.clientHeight;
    const top = el.scrollTop - rowsTop(el);
    const { child, inRun } = placed.current;
    const end = Math.min(child.length, rowAt(pos, top + 2 * view) + 1);
    let last = -1;
    for (let i = rowAt(pos, top - view); i < end; i += 1) {
      if (inRun[i] < 0 || child[i] === last) continue;
      last = child[i];
      const run = inner.children[last];
      const block = Math.floor(i / FAR_RUN);
      if (!filled.current.has(block)) {
        filled.current.add(block);
        bumpFill();
      }
      if (run instanceof HTMLElement && run.style.contentVisibility !== 'visible') run.style.contentVisibility = 'visible';
    }
  };
  // Asks for other rows only when the drawn ones no longer cover half a
  // screen around the view, so scrolling does not redraw at every step.
  const refit = () => {
    if (dragging.current) return;
    const view = viewHeight();
    const pos = tops();
    const need = wanted(view / 2, pos);
    const current = following.current || range.key === sessionId;
    if (current && shown.start <= need.start && shown.end >= need.end) return;
    const next = wanted(view, pos);
    if (following.current) {
      if (next.start !== shown.start || next.end !== shown.end) redraw();
      return;
    }
    setRange((r) => (r.key === sessionId && r.start === next.start && r.end === next.end ? r : { key: sessionId, ...next }));
  };

  // Follow the bottom while the user stays near it; only a move up, by the
  // user, stops following (a smooth scroll down passes far from the bottom).
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    if (distance <= 72) following.current = true;
    else if (el.scrollTop < lastTop.current) {
      if (following.current) setRange({ key: sessionId, ...shown });
      following.current = false;
    }
    lastTop.current = el.scrollTop;
    reveal();
    recordAnchor();
    refit();
  };
  const toBottom = (el: HTMLDivElement, smooth: boolean) => {
    if (smooth) {
      smoothUntil.current = performance.now() + 600;
      el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
    } else {
      smoothUntil.current = 0;
      el.scrollTop = el.scrollHeight;
    }
    lastTop.current = el.scrollTop;
  };
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    const el = scroller.current;
    if (!el || dragging.current || e.clientX < el.getBoundingClientRect().left + el.clientLeft + el.clientWidth) return;
    dragging.current = true;
    const end = (ev: Event) => {
      if (ev.type === 'pointermove' && (ev as globalThis.PointerEvent).buttons !== 0) return;
      dragging.current = false;
      for (const type of ['pointerup', 'mouseup', 'pointermove']) window.removeEventListener(type, end, true);
      settleRef.current();
    };
    for (const type of ['pointerup', 'mouseup', 'pointermove']) window.addEventListener(type, end, true);
  };
  // The reading keys move the view at once, as the browser would but
  // without its animation, which the first row measured on the way cuts
  // short.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const el = scroller.current;
    const t = e.target as HTMLElement;
    if (!el || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || e.defaultPrevented) return;
    if (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName)) return;
    const step = el.clientHeight * 0.875;
    const to = { PageUp: el.scrollTop - step, PageDown: el.scrollTop + step, Home: 0, End: el.scrollHeight }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    el.scrollTop = to;
    onScroll();
  };
  // Unfolding or folding a long message keeps its start where it is.
  const onFold = (id: string, row: HTMLElement | null) => {
    const el = scroller.current;
    if (unfolded.has(id)) unfolded.delete(id);
    else unfolded.add(id);
    const i = units.findIndex((u) => u.key === id);
    const first = el ? rowOf(id, i) ?? row : null;
    if (el && first) {
      following.current = false;
      anchor.current = { key: id, i, offset: first.getBoundingClientRect().top - el.getBoundingClientRect().top };
      setRange({ key: sessionId, start: Math.min(shown.start, Math.max(0, i)), end: Math.max(shown.end, i + 1) });
    }
    bumpUnfold();
  };
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !following.current) return;
    // A session's history opens at its end at once; only what arrives
    // afterwards may glide into view.
    const opening = opened.current !== sessionId;
    if (units.length > 0) opened.current = sessionId;
    const calm = !streaming && !s.busy && !ws.suggestions.initializing;
    toBottom(el, calm && !opening);
  }, [
    sessionId,
    lastUnit?.key,
    lastUnit?.text,
    s.streamingContent,
    s.streamingReasoning,
    activity,
    s.busy,
    ws.suggestions.initializing,
    ws.suggestions.followup.length,
    ws.suggestions.starter.length,
    ws.attachments.pending.length,
    streaming,
  ]);
  // After every drawing: the rows drawn in full are measured; the view then
  // stays at the end or on its anchor row, and other rows are asked for if
  // needed.
  const settle = () => {
    const el = scroller.current;
    if (!el) return;
    // A scroll whose event has not come yet: the view stays where it was put.
    if (!following.current && Math.abs(el.scrollTop - lastTop.current) >= 1) {
      lastTop.current = el.scrollTop;
      recordAnchor();
    }
    for (const [key, { u, i }] of full.current) {
      const row = rowOf(key, i);
      if (!row) continue;
      const h = row.getBoundingClientRect().height;
      const old = heights.current.get(key);
      if (old === h) continue;
      const chars = u.folded ? FOLD_SHOWN : u.text.length;
      measured.current.px += h - (old ?? 0);
      if (old === undefined) {
        measured.current.count += 1;
        measured.current.chars += chars;
      }
      heights.current.set(key, h);
    }
    if (following.current) {
      if (performance.now() >= smoothUntil.current && el.scrollHeight - el.scrollTop - el.clientHeight > 1) toBottom(el, false);
    } else if (anchor.current && !dragging.current) {
      const row = rowOf(anchor.current.key, anchor.current.i);
      if (row) {
        const moved = row.getBoundingClientRect().top - el.getBoundingClientRect().top - anchor.current.offset;
        if (Math.abs(moved) >= 0.5) {
          el.scrollTop += moved;
          lastTop.current = el.scrollTop;
        }
      }
    }
    if (refocus.current && (document.activeElement === document.body || document.activeElement === null)) el.focus({ preventScroll: true });
    refocus.current = false;
    reveal();
    recordAnchor();
    refit();
  };
  const settleRef = useRef(settle);
  settleRef.current = settle;
  useLayoutEffect(() => settle());
  // Content that grows by itself (fonts, images, formulas) is measured and
  // followed too.
  useEffect(() => {
    const inner = content.current;
    if (!inner || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(() => settleRef.current());
    watch.observe(inner);
    return () => watch.disconnect();
  }, []);

  // The runs still empty are filled from the end back, a few at a time.
  const blocks = Math.ceil(units.length / FAR_RUN);
  useEffect(() => {
    if (filled.current.size >= blocks) return;
    const idle = typeof requestIdleCallback === 'function';
    const fill = () => {
      let added = 0;
      for (let b = blocks - 1; b >= 0 && added < FILL_RUNS; b -= 1) {
        if (filled.current.has(b)) continue;
        filled.current.add(b);
        added += 1;
      }
      if (added > 0) bumpFill();
    };
    const id = idle ? requestIdleCallback(fill, { timeout: 1000 }) : window.setTimeout(fill, 0);
    return () => (idle ? cancelIdleCallback(id) : window.clearTimeout(id));
  });

  // Far rows go in runs of at most FAR_RUN, each laid out and painted only
  // while near the view: opening a long conversation lays out a screenful,
  // not all of its text, and the browser still finds, selects and copies
  // every row.
  full.current = new Map();
  const child = new Int32Array(units.length);
  const inRun = new Int32Array(units.length);
  const rows: ReactNode[] = [];
  let run: { key: string; block: number; end: number; height: number; rows: ReactNode[] } | null = null;
  const closeRun = () => {
    if (!run) return;
    rows.push(
      <div key={run.key} className="far-run" style={{ height: run.height }}>
        {run.rows}
      </div>,
    );
    run = null;
  };
  const nearFrom = Math.floor(shown.start / FAR_RUN) - 1;
  const nearTo = Math.floor(shown.end / FAR_RUN) + 1;
  units.forEach((u, i) => {
    if (!drawnFull(i)) {
      const block = Math.floor(i / FAR_RUN);
      if (block >= nearFrom && block <= nearTo) filled.current.add(block);
      if (!run || run.block !== block || run.end !== i) {
        closeRun();
        run = { key: `run:${u.key}`, block, end: i, height: 0, rows: [] };
      }
      const h = heightOf(u);
      child[i] = rows.length;
      inRun[i] = run.rows.length;
      if (filled.current.has(block)) run.rows.push(<FarRow key={u.key} u={u} height={h} />);
      run.height += h;
      run.end = i + 1;
      return;
    }
    closeRun();
    full.current.set(u.key, { u, i });
    child[i] = rows.length;
    inRun[i] = -1;
    rows.push(
      <div key={u.key} className="message-row" data-mid={u.m.id} data-key={u.key}>
        <Bubble projectId={ws.projects.activeProjectId} u={u} onPreview={onPreview} onFold={onFold} />
        {u.last &&
          cards
            .filter((c) => c.messageId === u.m.id)
            .map((c) => (
              <div key={c.toolCallId} className="history-card-indent">
                <HistoryClarifyCard question={c.question} answerText={c.answerText} />
              </div>
            ))}
      </div>,
    );
  });
  closeRun();
  placed.current = { child, inRun };

  return (
    <div className="messages" ref={scroller} onScroll={onScroll} onKeyDown={onKeyDown} onPointerDown={onPointerDown} data-testid="messages" tabIndex={0} aria-label="对话内容">
      <div ref={content} className="messages-content">
        {rows}
        {streaming && (
          <article className="bubble assistant streaming" data-testid="streaming-bubble">
            <div className="caption">助手</div>
            {s.streamingReasoning !== '' && (
              <details className="reasoning" open>
                <summary>思考中…</summary>
                <div className="plain">{s.streamingReasoning}</div>
              </details>
            )}
            {s.streamingContent !== '' && <StreamingContent text={s.streamingContent} />}
          </article>
        )}
        {s.busy && (activity !== null || !streaming) && (
          <div className="activity" role="status">
            <span className="dot pulse" />
            {activity ?? '助手正在回复…'}
          </div>
        )}
        {s.retryNotice && (
          <div className="retry-line">
            网络波动，正在重试（{s.retryNotice.attempt}/{s.retryNotice.max}）…
          </div>
        )}
        {turnError && (
          <div className="error-panel" role="alert">
            <strong>{turnError.message}</strong>
            {turnError.hint !== undefined && <p>{turnError.hint}</p>}
            {turnError.detail !== undefined && (
              <details>
                <summary>详情</summary>
                <pre className="error-detail">{turnError.detail}</pre>
                <button type="button" onClick={() => void navigator.clipboard?.writeText(turnError.detail ?? '')}>
                  复制详情
                </button>
              </details>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
