import { memo, useLayoutEffect, useRef, useState } from 'react';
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
  const following = useRef(true);
  const [, force] = useState(0);
  const s = ws.runs.stream;
  const visible = ws.conversation.messages.filter(isVisibleMessage);
  const cards = answeredClarifications(ws.conversation.toolCalls);
  const activity = s.busy ? activityText(s.liveTools) : null;
  const streaming = s.streamingContent !== '' || s.streamingReasoning !== '';
  const last = visible[visible.length - 1];
  const turnError = s.turnError ? shownTurnError(s.turnError) : null;

  // Follow the bottom while the user stays near it.
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 72;
  };
  const prevSession = useRef(ws.projects.activeSessionId);
  const prevBusy = useRef(s.busy);
  if (prevSession.current !== ws.projects.activeSessionId || (!prevBusy.current && s.busy)) following.current = true;
  prevSession.current = ws.projects.activeSessionId;
  prevBusy.current = s.busy;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !following.current) return;
    const calm = !streaming && !s.busy && !ws.suggestions.initializing;
    el.scrollTo({ top: el.scrollHeight, behavior: calm ? 'smooth' : 'auto' });
  }, [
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
    force,
  ]);

  return (
    <div className="messages" ref={scroller} onScroll={onScroll} data-testid="messages">
      {visible.map((m) => (
        <div key={m.id}>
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
  );
}
