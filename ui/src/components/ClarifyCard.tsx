import { useEffect, useRef, useState } from 'react';
import {
  boldSpans,
  customPlaceholder,
  effectiveKind,
  helpText,
  isAnswerValid,
  isConfirmKind,
  normalizeBrief,
  type ClarifyQuestion,
} from '../lib/clarify';
import { Markdown } from './Markdown';

function Spans({ text }: { text: string }) {
  return (
    <>
      {boldSpans(text).map((s, i) => (s.bold ? <strong key={i}>{s.text}</strong> : <span key={i}>{s.text}</span>))}
    </>
  );
}

function CardBody({ q }: { q: ClarifyQuestion }) {
  const rows = q.kind === 'confirm_brief' ? normalizeBrief(q.brief) : null;
  return (
    <>
      <div className="clarify-caption">需求澄清</div>
      <div className="clarify-prompt">
        <Markdown text={q.prompt} compact />
      </div>
      {q.description !== undefined && <Markdown text={q.description} compact />}
      {q.kind === 'confirm_agents_md' && q.preview_markdown !== undefined && (
        <div className="clarify-preview">
          {q.changelog_summary !== undefined && <p className="muted">{q.changelog_summary}</p>}
          <Markdown text={q.preview_markdown} compact />
        </div>
      )}
      {rows && (
        <dl className="clarify-brief">
          {rows.map(([k, v]) => (
            <div key={k} className="brief-row">
              <dt>{k}</dt>
              <dd>
                <Markdown text={v} compact />
              </dd>
            </div>
          ))}
        </dl>
      )}
    </>
  );
}

export function HistoryClarifyCard({ question, answerText }: { question: ClarifyQuestion; answerText: string }) {
  return (
    <section className="clarify-card history" aria-label="需求澄清">
      <CardBody q={question} />
      <div className="clarify-answer">{answerText}</div>
    </section>
  );
}

export function WaitingClarifyCard({
  question,
  onSubmit,
}: {
  question: ClarifyQuestion;
  onSubmit: (selected: string[], custom: string) => void;
}) {
  const [selected, setSelected] = useState<string[]>([]);
  const [custom, setCustom] = useState('');
  const kind = effectiveKind(question.kind);
  const confirm = isConfirmKind(question.kind);
  const valid = isAnswerValid(question, selected, custom);
  // The card disables the message box that had the focus: the focus moves
  // on to the card's first choice rather than falling to the page.
  const card = useRef<HTMLElement>(null);
  useEffect(() => {
    const at = document.activeElement;
    const lost = !at || at === document.body || at.matches('textarea.composer-input') || (at as HTMLButtonElement).disabled === true;
    if (lost) card.current?.querySelector<HTMLElement>('button.option, textarea.clarify-custom')?.focus();
  }, []);
  const press = (id: string) => {
    if (kind === 'multi') setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
    else setSelected([id]);
  };
  return (
    <section className="clarify-card waiting" aria-label="需求澄清" data-testid="clarify-card" ref={card}>
      <CardBody q={question} />
      {(kind === 'single' || kind === 'multi') && question.options.length > 0 && (
        <div className="clarify-options">
          {question.options.map((o) => (
            <button
              key={o.id}
              type="button"
              className={`option${selected.includes(o.id) ? ' selected' : ''}`}
              aria-pressed={selected.includes(o.id)}
              onClick={() => press(o.id)}
            >
              <span className="option-label">
                <Spans text={o.label} />
              </span>
              {o.hint !== undefined && (
                <small className="option-hint">
                  <Spans text={o.hint} />
                </small>
              )}
            </button>
          ))}
        </div>
      )}
      {confirm && (
        <div className="clarify-options">
          <button
            type="button"
            className={`option${selected.includes('confirm') ? ' selected' : ''}`}
            aria-pressed={selected.includes('confirm')}
            onClick={() => {
              setSelected(['confirm']);
              setCustom('');
            }}
          >
            确认继续
          </button>
        </div>
      )}
      {question.allow_custom && (
        <textarea
          className="clarify-custom"
          rows={2}
          value={custom}
          placeholder={customPlaceholder(question)}
          onChange={(e) => {
            setCustom(e.target.value);
            if (confirm && e.target.value.trim() !== '') setSelected((s) => s.filter((x) => x !== 'confirm'));
          }}
        />
      )}
      <div className="clarify-footer">
        <span className="muted">{helpText(question)}</span>
        <button type="button" className="primary" disabled={!valid} onClick={() => onSubmit(selected, custom)}>
          提交回答
        </button>
      </div>
    </section>
  );
}
