import { useEffect, useState, useSyncExternalStore } from 'react';
import { updateProgress } from '../lib/updateProgress';
import { isInProgressNotice } from '../lib/runState';
import { blockerText } from '../lib/sendBlockers';
import { countUserAssistant, greeting, isVisibleMessage } from '../lib/messages';
import type { Workspace } from '../workspace/Workspace';
import { ChatView, isEmptyChat } from './ChatView';
import { WaitingClarifyCard } from './ClarifyCard';
import { Composer } from './Composer';
import { ContextBar } from './ContextBar';
import { ImagePreview } from './Thumbnail';

function CompactionNotice({ ws }: { ws: Workspace }) {
  const text = ws.runs.stream.compactionNotice;
  const sessionId = ws.projects.activeSessionId;
  // A finished-compaction line goes away by itself.
  useEffect(() => {
    if (!text || !sessionId || isInProgressNotice(text)) return;
    const t = setTimeout(() => ws.runs.dispatch({ type: 'clear_compaction_notice', sessionId }), 5000);
    return () => clearTimeout(t);
  }, [text, sessionId, ws]);
  if (!text) return null;
  return <div className={`notice ${isInProgressNotice(text) ? 'amber' : 'neutral'}`}>{text}</div>;
}

export function ChatPanel({ ws }: { ws: Workspace }) {
  const [preview, setPreview] = useState<string | null>(null);
  const [flyoutOpen, setFlyoutOpen] = useState(false);
  const empty = isEmptyChat(ws);
  const s = ws.runs.stream;
  const hasVisible = ws.conversation.messages.some(isVisibleMessage);
  const { suggestions } = ws;
  const chips =
    suggestions.initializing || ws.conversation.activeClarify ? [] : !hasVisible ? suggestions.starter : s.busy ? [] : suggestions.followup;
  const showCapsule =
    ws.projects.activeProjectId !== null &&
    (ws.conversation.sessionLoaded || ws.projects.activeSessionId === null) &&
    ws.keys.hasDeepseekKey &&
    countUserAssistant(ws.conversation.messages) === 0 &&
    !s.busy &&
    suggestions.starter.length === 0;

  const statusLines = (
    <div className="status-lines">
      {chips.length > 0 && (
        <div className="chips">
          <span className="chips-title">推荐问</span>
          {chips.map((c) => (
            <button key={c} type="button" className="chip" onClick={() => ws.composer.chooseSuggestion(c)}>
              {c}
            </button>
          ))}
        </div>
      )}
      {ws.conversation.activeClarify && (
        <WaitingClarifyCard
          key={ws.conversation.activeClarify.toolCallId}
          question={ws.conversation.activeClarify.question}
          onSubmit={(sel, custom) => void ws.turn.submitClarifyAnswer(sel, custom)}
        />
      )}
      {ws.notices.sendHint && (
        <div className="banner" role="alert">
          <span>{blockerText(ws.notices.sendHint)}</span>
          <button type="button" className="icon" aria-label="关闭" onClick={() => ws.notices.dismissSendHint()}>
            ×
          </button>
        </div>
      )}
      {ws.notices.toast && (
        <div className="notice amber">
          <span>{ws.notices.toast}</span>
          <button type="button" className="icon" aria-label="关闭" onClick={() => ws.notices.notifyToast(null)}>
            ×
          </button>
        </div>
      )}
      <CompactionNotice ws={ws} />
      {showCapsule &&
        (suggestions.initializing ? (
          <div className="capsule pulse">正在分析项目文档…</div>
        ) : (
          <button type="button" className="capsule" onClick={() => void suggestions.handleInitStarter()}>
            ✦ 根据文档生成推荐问
          </button>
        ))}
      <ContextBar ws={ws} flyoutOpen={flyoutOpen} setFlyoutOpen={setFlyoutOpen} />
    </div>
  );
  const updating = useSyncExternalStore(updateProgress.subscribe, updateProgress.get).phase !== 'idle';
  const overlayOpen = flyoutOpen || preview !== null || ws.notices.credentialsOpen || ws.notices.settingsOpen || ws.palette.open || updating;
  const composer = <Composer ws={ws} overlayOpen={overlayOpen} onPreview={setPreview} />;

  // The composer keeps one place in the tree whether the chat is empty or
  // not, so switching sessions never remounts it (and drops the focus).
  return (
    <section className={`chat-panel${empty ? ' empty' : ''}`} aria-label="对话">
      {empty ? (
        <h2 className="greeting">{ws.projects.activeProjectId ? greeting(new Date().getHours()) : '请选择或添加项目目录，开始处理文档'}</h2>
      ) : (
        <ChatView ws={ws} onPreview={setPreview} />
      )}
      <div className={empty ? 'centered-composer' : 'bottom'}>
        {statusLines}
        {composer}
      </div>
      {empty && !ws.projects.activeProjectId && <p className="muted">点击上方「添加项目目录」，或使用搜索</p>}
      {empty && ws.projects.activeProjectId && !suggestions.initializing && suggestions.starter.length === 0 && (
        <p className="muted">或直接输入开始对话</p>
      )}
      {preview && <ImagePreview url={preview} onClose={() => setPreview(null)} />}
    </section>
  );
}
