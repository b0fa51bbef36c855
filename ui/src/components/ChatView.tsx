import { memo, useEffect, useLayoutEffect, useRef } from 'react';
import { shownTurnError } from '../lib/failureText';
import { activityText, answeredClarifications, isVisibleMessage, parseAttachments } from '../lib/messages';
import type { MessageRecord } from '../lib/types';
import type { Workspace } from '../workspace/Workspace';
import { HistoryClarifyCard } from './ClarifyCard';
import { Markdown } from './Markdown';
import { Thumbnail } from './Thumbnail';
import { useRenderWindow } from './useRenderWindow';

// Drawn again only when its own record or project changes: a long turn
// must not re-render every earlier answer for each event.
const Bubble = memo(function Bubble({
  projectId,
  m,
  onPreview,
}: {
  projectId: string | null;
  m: MessageRecord;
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
      {(m.content ?? '') !== '' && <Markdown text={m.content ?? ''} />}
    </article>
  );
});

export function isEmptyChat(ws: Workspace): boolean {
  if (!ws.projects.activeProjectId) return true;
  const s = ws.runs.stream;
  return !ws.conversation.messages.some(isVisibleMessage) && s.streamingContent === '' && s.streamingReasoning === '' && !s.busy;
}

export function ChatView({ ws, onPreview }: { ws: Workspace; onPreview: (url: string) => void }) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  // Where the view stood at the last scroll event, measured from the bottom,
  // so that drawing earlier messages above does not move what is shown.
  const fromBottom = useRef(0);
  const lastTop = useRef(0);
  // The session whose messages have been drawn and scrolled to once.
  const opened = useRef<string | null>(null);
  const smoothUntil = useRef(0);
  const s = ws.runs.stream;
  const sessionId = ws.projects.activeSessionId;
  const visible = ws.conversation.messages.filter(isVisibleMessage);
  const hidden = useRenderWindow(sessionId, visible.length);
  const drawn = hidden === 0 ? visible : visible.slice(hidden);
  const cards = answeredClarifications(ws.conversation.toolCalls);
  const activity = s.busy ? activityText(s.liveTools) : null;
  const streaming = s.streamingContent !== '' || s.streamingReasoning !== '';
  const last = visible[visible.length - 1];
  const turnError = s.turnError ? shownTurnError(s.turnError) : null;

  // Follow the bottom while the user stays near it; only a move up, by the
  // user, stops following (a smooth scroll down passes far from the bottom).
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    if (distance <= 72) following.current = true;
    else if (el.scrollTop < lastTop.current) following.current = false;
    lastTop.current = el.scrollTop;
    fromBottom.current = distance;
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
    fromBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight;
  };
  const prevSession = useRef(sessionId);
  const prevBusy = useRef(s.busy);
  if (prevSession.current !== sessionId || (!prevBusy.current && s.busy)) following.current = true;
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
  // Earlier messages drawn above keep the view where it was.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (following.current) toBottom(el, false);
    else el.scrollTop = el.scrollHeight - el.clientHeight - fromBottom.current;
  }, [hidden]);
  // Content that grows by itself (fonts, images, formulas) is followed too.
  useEffect(() => {
    const el = scroller.current;
    const inner = content.current;
    if (!el || !inner || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(() => {
      if (following.current && performance.now() >= smoothUntil.current) toBottom(el, false);
    });
    watch.observe(inner);
    return () => watch.disconnect();
  }, []);

  return (
    <div className="messages" ref={scroller} onScroll={onScroll} data-testid="messages">
      <div ref={content} className="messages-content">
        {drawn.map((m) => (
          <div key={m.id} className="message-row">
            <Bubble projectId={ws.projects.activeProjectId} m={m} onPreview={onPreview} />
            {cards
              .filter((c) => c.messageId === m.id)
              .map((c) => (
                <div key={c.toolCallId} className="history-card-indent">
                  <HistoryClarifyCard question={c.question} answerText={c.answerText} />
                </div>
              ))}
          </div>
        ))}
        {streaming && (
          <article className="bubble assistant streaming" data-testid="streaming-bubble">
            <div className="caption">助手</div>
            {s.streamingReasoning !== '' && (
              <details className="reasoning" open>
                <summary>思考中…</summary>
                <div className="plain">{s.streamingReasoning}</div>
              </details>
            )}
            {s.streamingContent !== '' && <Markdown text={s.streamingContent} />}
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
