import { memo, useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { shownTurnError } from '../lib/failureText';
import { activityText, answeredClarifications, isVisibleMessage, parseAttachments } from '../lib/messages';
import type { MessageRecord } from '../lib/types';
import type { Workspace } from '../workspace/Workspace';
import { HistoryClarifyCard } from './ClarifyCard';
import { Markdown } from './Markdown';
import { Thumbnail } from './Thumbnail';

// Drawn again only when its own record or project changes: a long turn
// must not re-render every earlier answer for each event.
const Bubble = memo(function Bubble({
  projectId,
  m,
  unfolded,
  onPreview,
}: {
  projectId: string | null;
  m: MessageRecord;
  unfolded: Set<string>;
  onPreview: (url: string) => void;
}) {
  const user = m.role === 'user';
  const pending = user && m.id.startsWith('pending-');
  const attachments = user ? parseAttachments(m.attachments_json) : [];
  const reasoning = m.reasoning_content ?? '';
  return (
    <article className={`bubble ${user ? 'user' : 'assistant'}${pending ? ' pending' : ''}`} data-role={m.role}>
      <div className="caption">
        {user ? '你' : '助手'}
        {pending && <span className="muted"> 发送中…</span>}
      </div>
      {!user && reasoning.trim() !== '' && (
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
      {(m.content ?? '') !== '' && <Content text={m.content ?? ''} id={m.id} unfolded={unfolded} />}
    </article>
  );
});

// A very long text (a pasted document) shows folded: its beginning as
// Markdown, the whole only on request and as plain text, since drawing it
// all as Markdown held the page for seconds.
export const FOLD_FROM = 20_000;
const FOLD_SHOWN = 3_000;

function foldedHead(text: string): string {
  const cut = text.lastIndexOf('\n', FOLD_SHOWN);
  return text.slice(0, cut > FOLD_SHOWN / 2 ? cut : FOLD_SHOWN);
}

// Which messages are unfolded is kept by the list, since a row scrolled
// out of the drawn ones is drawn anew when it comes back.
function Content({ text, keep = true, id, unfolded }: { text: string; keep?: boolean; id?: string; unfolded?: Set<string> }) {
  const [open, setOpen] = useState(() => (id !== undefined && unfolded?.has(id)) ?? false);
  const toggle = () => {
    if (id !== undefined && unfolded) {
      if (open) unfolded.delete(id);
      else unfolded.add(id);
    }
    setOpen(!open);
  };
  if (text.length < FOLD_FROM) return <Markdown text={text} keep={keep} />;
  return (
    <div className="folded" data-testid="folded-message">
      {open ? <div className="plain">{text}</div> : <Markdown text={foldedHead(text)} keep />}
      <button type="button" className="link fold-toggle" aria-expanded={open} onClick={toggle}>
        {open ? '收起' : `展开全文（共 ${text.length} 字）`}
      </button>
    </div>
  );
}

export function isEmptyChat(ws: Workspace): boolean {
  if (!ws.projects.activeProjectId) return true;
  const s = ws.runs.stream;
  return !ws.conversation.messages.some(isVisibleMessage) && s.streamingContent === '' && s.streamingReasoning === '' && !s.busy;
}

// Rows are drawn only near the view: one screen above and below it. Rows
// not measured yet count as the average of those that were.
const FIRST_GUESS_PX = 240;

interface Range {
  start: number;
  end: number; // exclusive
}

// The rows that cover `top` to `top + view` (content coordinates) with
// `over` more on either side; at the end, the last rows that fill the view.
function rowsFor(count: number, height: (i: number) => number, top: number, view: number, over: number, atEnd: boolean): Range {
  if (atEnd) {
    let start = count;
    for (let acc = 0; start > 0 && acc < view + over; ) acc += height(--start);
    return { start, end: count };
  }
  let i = 0;
  let acc = 0;
  while (i < count && acc + height(i) <= top - over) acc += height(i++);
  const start = Math.min(i, Math.max(0, count - 1));
  while (i < count && acc < top + view + over) acc += height(i++);
  return { start, end: Math.max(i, Math.min(count, start + 1)) };
}

export function ChatView({ ws, onPreview }: { ws: Workspace; onPreview: (url: string) => void }) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const lastTop = useRef(0);
  // The session whose messages have been drawn and scrolled to once.
  const opened = useRef<string | null>(null);
  const smoothUntil = useRef(0);
  // Measured row heights by message id, and their running total for the guess.
  const heights = useRef(new Map<string, number>());
  const measured = useRef({ sum: 0, count: 0 });
  // The first row in view and where it stood, so that rows measured or
  // drawn above it do not move what is shown.
  const anchor = useRef<{ id: string; offset: number } | null>(null);
  const unfolded = useRef(new Set<string>()).current;
  const [range, setRange] = useState<Range & { key: string | null }>({ key: null, start: 0, end: 0 });
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const s = ws.runs.stream;
  const sessionId = ws.projects.activeSessionId;
  const visible = ws.conversation.messages.filter(isVisibleMessage);
  const cards = answeredClarifications(ws.conversation.toolCalls);
  const activity = s.busy ? activityText(s.liveTools) : null;
  const streaming = s.streamingContent !== '' || s.streamingReasoning !== '';
  const last = visible[visible.length - 1];
  const turnError = s.turnError ? shownTurnError(s.turnError) : null;

  const guess = () => (measured.current.count > 0 ? measured.current.sum / measured.current.count : FIRST_GUESS_PX);
  const heightOf = (i: number) => heights.current.get(visible[i].id) ?? guess();
  const viewHeight = () => scroller.current?.clientHeight || window.innerHeight;
  // Where the rows begin within the scrolled area (its padding).
  const rowsTop = (el: HTMLDivElement) =>
    content.current ? content.current.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop : 0;
  const wanted = (over: number): Range => {
    const el = scroller.current;
    const top = el && !following.current ? el.scrollTop - rowsTop(el) : 0;
    return rowsFor(visible.length, heightOf, top, viewHeight(), over, following.current);
  };
  // While following the end, the last rows; else what the view last asked for.
  const shown: Range =
    following.current || range.key !== sessionId
      ? wanted(viewHeight())
      : { start: Math.min(range.start, visible.length), end: Math.min(range.end, visible.length) };
  const drawn = visible.slice(shown.start, shown.end);
  let above = 0;
  for (let i = 0; i < shown.start; i += 1) above += heightOf(i);
  let below = 0;
  for (let i = shown.end; i < visible.length; i += 1) below += heightOf(i);

  const rowElements = () => [...(content.current?.querySelectorAll<HTMLElement>(':scope > .message-row') ?? [])];
  const recordAnchor = () => {
    const el = scroller.current;
    if (!el) return;
    const top = el.getBoundingClientRect().top;
    anchor.current = null;
    for (const row of rowElements()) {
      const box = row.getBoundingClientRect();
      if (box.bottom > top + 1) {
        anchor.current = { id: row.dataset.mid ?? '', offset: box.top - top };
        return;
      }
    }
  };
  // Asks for other rows only when the drawn ones no longer cover half a
  // screen around the view, so scrolling does not redraw at every step.
  const refit = () => {
    const view = viewHeight();
    const need = wanted(view / 2);
    const current = following.current || range.key === sessionId;
    if (current && shown.start <= need.start && shown.end >= need.end) return;
    const next = wanted(view);
    if (following.current) {
      // The end is worked out anew at each drawing; measured rows may ask
      // for more of them.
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
  const prevSession = useRef(sessionId);
  const prevBusy = useRef(s.busy);
  if (prevSession.current !== sessionId || (!prevBusy.current && s.busy)) following.current = true;
  if (prevSession.current !== sessionId) {
    heights.current.clear();
    unfolded.clear();
    measured.current = { sum: 0, count: 0 };
    anchor.current = null;
  }
  prevSession.current = sessionId;
  prevBusy.current = s.busy;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !following.current) return;
    // A session's history opens at its end at once; only what arrives
    // afterwards may glide into view.
    const opening = opened.current !== sessionId;
    if (visible.length > 0) opened.current = sessionId;
    const calm = !streaming && !s.busy && !ws.suggestions.initializing;
    toBottom(el, calm && !opening);
  }, [
    sessionId,
    last?.id,
    last?.content,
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
  // After every drawing: the drawn rows are measured; the view then stays at
  // the end or on its anchor row, and other rows are asked for if needed.
  const settle = () => {
    const el = scroller.current;
    if (!el) return;
    for (const row of rowElements()) {
      const id = row.dataset.mid ?? '';
      const h = row.getBoundingClientRect().height;
      const old = heights.current.get(id);
      if (old === h) continue;
      measured.current.sum += h - (old ?? 0);
      if (old === undefined) measured.current.count += 1;
      heights.current.set(id, h);
    }
    if (following.current) {
      if (performance.now() >= smoothUntil.current && el.scrollHeight - el.scrollTop - el.clientHeight > 1) toBottom(el, false);
    } else if (anchor.current) {
      const row = content.current?.querySelector<HTMLElement>(`:scope > [data-mid="${window.CSS.escape(anchor.current.id)}"]`);
      if (row) {
        const moved = row.getBoundingClientRect().top - el.getBoundingClientRect().top - anchor.current.offset;
        if (Math.abs(moved) >= 0.5) {
          el.scrollTop += moved;
          lastTop.current = el.scrollTop;
        }
      }
    }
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

  return (
    <div className="messages" ref={scroller} onScroll={onScroll} data-testid="messages">
      <div ref={content} className="messages-content">
        <div className="rows-spacer" style={{ height: above }} />
        {drawn.map((m) => (
          <div key={m.id} className="message-row" data-mid={m.id}>
            <Bubble projectId={ws.projects.activeProjectId} m={m} unfolded={unfolded} onPreview={onPreview} />
            {cards
              .filter((c) => c.messageId === m.id)
              .map((c) => (
                <div key={c.toolCallId} className="history-card-indent">
                  <HistoryClarifyCard question={c.question} answerText={c.answerText} />
                </div>
              ))}
          </div>
        ))}
        <div className="rows-spacer" style={{ height: below }} />
        {streaming && (
          <article className="bubble assistant streaming" data-testid="streaming-bubble">
            <div className="caption">助手</div>
            {s.streamingReasoning !== '' && (
              <details className="reasoning" open>
                <summary>思考中…</summary>
                <div className="plain">{s.streamingReasoning}</div>
              </details>
            )}
            {s.streamingContent !== '' && <Content text={s.streamingContent} keep={false} />}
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
