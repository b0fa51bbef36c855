import type { ShownFailure } from '../lib/failureText';

// A failure line: the sentence, and what the system said behind "详情".
export function FailureNote({ failure }: { failure: ShownFailure }) {
  return (
    <div className="error-text" role="alert">
      {failure.text}
      {failure.detail !== undefined && (
        <details className="failure-detail">
          <summary>详情</summary>
          <pre className="error-detail">{failure.detail}</pre>
        </details>
      )}
    </div>
  );
}
