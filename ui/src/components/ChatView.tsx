import { type KeyboardEvent, type ReactNode, memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import { shownTurnError } from '../lib/failureText';
import { activityText, answeredClarifications, isVisibleMessage, parseAttachments } from '../lib/messages';
import { linkDefinitions, markdownPieces } from '../lib/pieces';
import { FIRST_PX_PER_CHAR, FOLD_FROM, ROW_BASE_PX, type Unit, foldedHead, markdownOf, rowAt, rowTops, unitsOf } from '../lib/rows';
import { FAR_GROUP, FAR_RUN, type FarRun as Run, type GroupSlot, GROUP_UNITS, type Range, nearBlocks, placeOf, planRows } from '../lib/runs';
import type { Workspace } from '../workspace/Workspace';
import { HistoryClarifyCard } from './ClarifyCard';
import { type Anchor, anchorOf, holdAt, offsetIn } from './conversation/anchor';
import { RevealedRuns } from './conversation/revealRuns';
import { RowHeights } from './conversation/rowHeights';
import { RowLayout } from './conversation/rowLayout';
import { prepareTexts } from './conversation/prepareTexts';
import { useFocusKept } from './conversation/useFocusKept';
import { useIdleFill } from './conversation/useIdleFill';
import { useKeptSelection } from './conversation/useKeptSelection';
import { useThumbDrag } from './conversation/useThumbDrag';
import { Markdown } from './Markdown';
import { Thumbnail } from './Thumbnail';

export { FOLD_FROM };

const NO_UNITS: Unit[] = [];

// The conversation is laid out as units (lib/rows): a message, or a piece
// of a long one, each a row of the list. Every row is in the document
// (those away from the view from just after the first drawing); those near
// the view are drawn in full (Markdown), the others as their plain text at
// the height they last had, so the scroll bar, find, selection and copy
// cover the whole conversation.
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
  onFold: (id: string, toggle: HTMLElement) => void;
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
    <button type="button" className="link fold-toggle" aria-expanded={!u.folded} onClick={(e) => onFold(m.id, e.currentTarget)}>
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
      {u.text !== '' && <Markdown text={markdownOf(u)} keep />}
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
      {u.folded ? foldedHead(u.text) : u.text}
    </div>
  );
});

// A run of far rows, drawn again only when its rows or their heights
// change: a group made again keeps the runs it had.
const sameRun = (a: { run: Run }, b: { run: Run }) => {
  const [x, y] = [a.run, b.run];
  if (x.height !== y.height || (x.rows === null) !== (y.rows === null)) return false;
  if (!x.rows || !y.rows) return true;
  return x.rows.length === y.rows.length && x.rows.every((r, i) => r.u === y.rows![i].u && r.height === y.rows![i].height);
};
const FarRun = memo(function FarRun({ run }: { run: Run }) {
  return (
    <div className="far-run" style={{ height: run.height }}>
      {run.rows?.map(({ u, height }) => <FarRow key={u.key} u={u} height={height} />)}
    </div>
  );
}, sameRun);
// A group of runs, kept as it was while nothing in it changed: a long
// session has hundreds of them, and the view moving must not redraw them.
const FarGroup = memo(function FarGroup({ slot }: { slot: GroupSlot }) {
  return (
    <div className="far-group" style={{ height: slot.height }}>
      {slot.runs.map((run) => (
        <FarRun key={run.key} run={run} />
      ))}
    </div>
  );
});

// A streaming answer in pieces: only the last one, still growing, is parsed
// again at each event, and only the last few are drawn as Markdown (the
// view follows the end); those before show their text until the answer is
// stored and drawn as the conversation's rows, so a very long answer that
// arrives at once costs no more than its end.
const STREAM_DRAWN = 2;
// Laid out only when scrolled to (at a guessed height till then): the view
// follows the end, and laying out a megabyte of text is a long task.
function EarlierStream({ text }: { text: string }) {
  return (
    <div className="plain stream-earlier" style={{ containIntrinsicSize: `auto ${Math.round(ROW_BASE_PX + text.length * FIRST_PX_PER_CHAR)}px` }}>
      {text}
    </div>
  );
}
function StreamingContent({ text }: { text: string }) {
  const pieces = markdownPieces(text);
  const defs = pieces.length > 1 ? linkDefinitions(text) : '';
  const from = Math.max(0, pieces.length - STREAM_DRAWN);
  return (
    <>
      {from > 0 && <EarlierStream text={pieces.slice(0, from).join('')} />}
      {pieces.slice(from).map((p, i) => (
        <Markdown key={from + i} text={defs === '' ? p : `${p}\n\n${defs}`} keep={from + i < pieces.length - 1} />
      ))}
    </>
  );
}

export function isEmptyChat(ws: Workspace): boolean {
  if (!ws.projects.activeProjectId) return true;
  // A stored session still loading says so rather than greet.
  if (!ws.conversation.sessionLoaded) return false;
  const s = ws.runs.stream;
  return !ws.conversation.messages.some(isVisibleMessage) && s.streamingContent === '' && s.streamingReasoning === '' && !s.busy;
}

// A session's conversation: drawn afresh for each session.
export function ChatView({ ws, onPreview }: { ws: Workspace; onPreview: (url: string) => void }) {
  return <Conversation key={ws.projects.activeSessionId ?? ''} ws={ws} onPreview={onPreview} />;
}

function Conversation({ ws, onPreview }: { ws: Workspace; onPreview: (url: string) => void }) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const lastTop = useRef(0);
  // Whether the messages have been drawn and scrolled to once.
  const opened = useRef(false);
  const smoothUntil = useRef(0);
  // The view's height, as last measured.
  const viewPx = useRef(800);
  const [heights] = useState(() => new RowHeights());
  const [layout] = useState(() => new RowLayout(heights));
  const [revealed] = useState(() => new RevealedRuns());
  const anchor = useRef<Anchor | null>(null);
  // A fold toggle just used: it stays where it stood, with the focus.
  const toggled = useRef<{ id: string; offset: number } | null>(null);
  const [unfolded, setUnfolded] = useState<ReadonlySet<string>>(() => new Set());
  const [range, setRange] = useState<Range | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const s = ws.runs.stream;
  const messages = ws.conversation.messages;
  const allUnits = useMemo(() => unitsOf(messages.filter(isVisibleMessage), unfolded), [messages, unfolded]);
  // Nothing is drawn until the Markdown of the last screen is parsed: the
  // history then shows at its end in one frame, and no task parses it all.
  const [ready, setReady] = useState(false);
  const units = ready ? allUnits : NO_UNITS;
  const toolCalls = ws.conversation.toolCalls;
  const cards = useMemo(() => answeredClarifications(toolCalls), [toolCalls]);
  const activity = s.busy ? activityText(s.liveTools) : null;
  const streaming = s.streamingContent !== '' || s.streamingReasoning !== '';
  const lastUnit = units[units.length - 1];
  const turnError = s.turnError ? shownTurnError(s.turnError) : null;
  const fill = useIdleFill(Math.ceil(units.length / FAR_RUN));
  const keptSelection = useKeptSelection(content);
  const restoreFocus = useFocusKept(scroller);
  const settleRef = useRef<() => void>(() => {});
  const drag = useThumbDrag(scroller, () => settleRef.current());
  // One callback for every bubble, so a drawing redraws only the bubbles
  // whose unit changed.
  const foldRef = useRef<(id: string, toggle: HTMLElement) => void>(() => {});
  const onFold = useCallback((id: string, toggle: HTMLElement) => foldRef.current(id, toggle), []);

  // A turn that starts follows the end.
  useLayoutEffect(() => {
    if (s.busy && !following.current) {
      following.current = true;
      redraw();
    }
  }, [s.busy]);

  // The texts of the last two screens, by the heights guessed so far.
  useLayoutEffect(() => {
    if (ready || allUnits.length === 0) return;
    const at = rowTops(allUnits, heights.heightOf);
    const start = rowAt(at, at[allUnits.length] - 2 * viewPx.current);
    return prepareTexts(allUnits.slice(start).filter((u) => u.text !== '').map(markdownOf), () => setReady(true));
  }, [allUnits, ready, heights]);

  // The first drawing of a history shows one screen; the rows above it
  // come in the next task, so that no one task lays out both.
  const firstDrawing = units.length > 0 && !opened.current;
  // The rows to draw in full: while following the end, the last ones; else
  // what the view last asked for.
  layout.sync(units);
  const lastRows = (over: number): Range => {
    if (units.length === 0) return { start: 0, end: 0 };
    const sums = layout.sums;
    return { start: sums.at(sums.total() - viewPx.current - over), end: units.length };
  };
  const shown: Range =
    following.current || range === null
      ? lastRows(firstDrawing ? 0 : viewPx.current)
      : { start: Math.min(range.start, units.length), end: Math.min(range.end, units.length) };
  // Drawn in full: the rows shown, and those holding an end of the selection.
  const kept = [...keptSelection].map((key) => layout.indexOf(key)).filter((i) => i >= 0 && (i < shown.start || i >= shown.end));
  const fullAt = [...kept, ...Array.from({ length: shown.end - shown.start }, (_, k) => shown.start + k)].sort((a, b) => a - b);
  const near = nearBlocks(shown);
  const filledBlock = (b: number) => (b >= near.start && b < near.end) || fill.has(b);
  const plan = planRows(units, fullAt, (start, end) => {
    const g = Math.floor(start / GROUP_UNITS);
    const [first, last] = [g * FAR_GROUP, (g + 1) * FAR_GROUP];
    const nearIt = near.start < last && near.end > first ? `:${near.start}:${near.end}` : '';
    return layout.group(start, end, filledBlock, `${fill.inGroup(g)}${nearIt}`);
  });
  // Said while the history is read and parsed, then while rows away from
  // the view have no text yet (find and copy do not reach them).
  const loading =
    !ws.conversation.sessionLoaded || (allUnits.length > 0 && !ready) ? '正在加载消息…' : units.length > 0 && !fill.complete(near) ? '正在加载更早的消息…' : null;

  // --- after a drawing, and in the handlers: the DOM.
  const rowOf = (key: string, i = layout.indexOf(key)) => {
    const at = placeOf(plan, i);
    const c = at ? content.current?.children[at.slot] : undefined;
    const row = at && at.run >= 0 ? c?.children[at.run]?.children[at.row] : c;
    return row instanceof HTMLElement && row.dataset.key === key ? row : null;
  };
  // Where the rows begin within the scrolled area (its padding).
  const rowsTop = (el: HTMLDivElement) =>
    content.current ? content.current.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop : 0;
  const wanted = (over: number): Range => {
    const el = scroller.current;
    if (units.length === 0 || !el) return { start: 0, end: 0 };
    const sums = layout.sums;
    const view = el.clientHeight;
    const top = following.current ? sums.total() - view : el.scrollTop - rowsTop(el);
    const start = sums.at(top - over);
    const end = Math.max(start + 1, sums.at(top + view + over) + 1);
    return { start, end: Math.min(units.length, end) };
  };
  const recordAnchor = () => {
    const el = scroller.current;
    if (!el || units.length === 0) return;
    const i = layout.sums.at(el.scrollTop - rowsTop(el) + 1);
    anchor.current = anchorOf(el, rowOf(units[i].key, i), units[i].key, i);
  };
  const reveal = () => {
    const el = scroller.current;
    const inner = content.current;
    if (!el || !inner || units.length === 0) return;
    const sums = layout.sums;
    const view = el.clientHeight;
    const top = el.scrollTop - rowsTop(el);
    // The groups, and their runs, that hold rows from..to (in pixels).
    const runsIn = (from: number, to: number, wanted: boolean) => {
      const out: HTMLElement[] = [];
      const [a, b] = [sums.at(from), sums.at(to)];
      for (let k = placeOf(plan, a)?.slot ?? 0; k < plan.slots.length && plan.starts[k] <= b; k += 1) {
        const slot = plan.slots[k];
        const group = inner.children[k];
        if (slot.kind !== 'group' || !(group instanceof HTMLElement)) continue;
        out.push(group);
        slot.runs.forEach((r, j) => {
          if (r.end <= a || r.start > b) return;
          if (wanted) fill.want(r.block);
          const run = group.children[j];
          if (run instanceof HTMLElement) out.push(run);
        });
      }
      return out;
    };
    revealed.update(runsIn(top - view, top + 2 * view, true), new Set(runsIn(top - 3 * view, top + 4 * view, false)));
  };
  // Rows are drawn in full one screen above and below the view, asked for
  // again only when the drawn ones no longer cover half a screen around
  // it, so scrolling does not redraw at every step.
  const refit = () => {
    const el = scroller.current;
    if (drag.dragging.current || !el) return;
    const view = el.clientHeight;
    const need = wanted(view / 2);
    if (shown.start <= need.start && shown.end >= need.end && (following.current || range !== null)) return;
    const next = wanted(view);
    if (following.current) {
      if (next.start !== shown.start || next.end !== shown.end) redraw();
      return;
    }
    setRange((r) => (r && r.start === next.start && r.end === next.end ? r : next));
  };

  // Follow the bottom while the user stays near it; only a move up, by the
  // user, stops following (a smooth scroll down passes far from the bottom).
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    if (distance <= 72) following.current = true;
    else if (el.scrollTop < lastTop.current) {
      if (following.current) setRange(shown);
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
  // Unfolding or folding a long message keeps its toggle where it stood,
  // with the focus on it.
  const fold = (id: string, toggle: HTMLElement) => {
    const el = scroller.current;
    if (!el) return;
    following.current = false;
    toggled.current = { id, offset: offsetIn(el, toggle) };
    const i = layout.indexOf(id);
    setRange({ start: Math.min(shown.start, Math.max(0, i)), end: Math.max(shown.end, i + 1) });
    setUnfolded((old) => {
      const next = new Set(old);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  };
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !following.current) return;
    // A session's history opens at its end at once; only what arrives
    // afterwards may glide into view.
    const opening = !opened.current;
    if (units.length > 0) opened.current = true;
    const calm = !streaming && !s.busy && !ws.suggestions.initializing;
    toBottom(el, calm && !opening);
  }, [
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
  // After every drawing: its guesses and blocks are kept, the rows drawn in
  // full are measured; the view then stays at the end, on the toggle just
  // used or on its anchor row, and other rows are asked for if needed.
  const settle = () => {
    const el = scroller.current;
    if (!el) return;
    viewPx.current = el.clientHeight;
    // A scroll whose event has not come yet: the view stays where it was put.
    if (!following.current && Math.abs(el.scrollTop - lastTop.current) >= 1) {
      lastTop.current = el.scrollTop;
      recordAnchor();
    }
    for (const [key, { i }] of plan.full) {
      const row = rowOf(key, i);
      if (row) layout.measure(i, row.getBoundingClientRect().height);
    }
    const used = toggled.current;
    const toggle = used ? rowOf(used.id)?.querySelector<HTMLElement>('.fold-toggle') : null;
    if (used && toggle) {
      toggled.current = null;
      holdAt(el, toggle, used.offset);
      lastTop.current = el.scrollTop;
      toggle.focus({ preventScroll: true });
    } else if (following.current) {
      if (performance.now() >= smoothUntil.current && el.scrollHeight - el.scrollTop - el.clientHeight > 1) toBottom(el, false);
    } else if (anchor.current && !drag.dragging.current) {
      const row = rowOf(anchor.current.key, anchor.current.i);
      if (row) {
        holdAt(el, row, anchor.current.offset);
        lastTop.current = el.scrollTop;
      }
    }
    restoreFocus();
    // The first drawing leaves the rows away from the view to the next task.
    if (firstDrawing) {
      window.setTimeout(redraw, 0);
      return;
    }
    reveal();
    recordAnchor();
    refit();
  };
  useLayoutEffect(() => {
    foldRef.current = fold;
    fill.keep(near.start, near.end);
    settleRef.current = settle;
    settle();
  });
  // Content that grows by itself (fonts, images, formulas) is measured and
  // followed too.
  useEffect(() => {
    const inner = content.current;
    if (!inner || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(() => settleRef.current());
    watch.observe(inner);
    return () => watch.disconnect();
  }, []);

  const rows: ReactNode[] = plan.slots.map((slot) =>
    slot.kind === 'group' ? (
      <FarGroup key={slot.key} slot={slot} />
    ) : (
      <div key={slot.u.key} className="message-row" data-mid={slot.u.m.id} data-key={slot.u.key}>
        <Bubble projectId={ws.projects.activeProjectId} u={slot.u} onPreview={onPreview} onFold={onFold} />
        {slot.u.last &&
          cards
            .filter((c) => c.messageId === slot.u.m.id)
            .map((c) => (
              <div key={c.toolCallId} className="history-card-indent">
                <HistoryClarifyCard question={c.question} answerText={c.answerText} />
              </div>
            ))}
      </div>
    ),
  );

  return (
    <div className="messages" ref={scroller} onScroll={onScroll} onKeyDown={onKeyDown} onPointerDown={drag.onPointerDown} data-testid="messages" tabIndex={0} aria-label="对话内容">
      {loading !== null && (
        <div className="history-loading" role="status" data-testid="history-loading">
          <span>{loading}</span>
        </div>
      )}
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
