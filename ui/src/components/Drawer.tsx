import { useEffect, useRef, type ReactNode } from 'react';
import { useDialogFocus } from './useDialogFocus';

// A panel sliding in from the right over a dimmed backdrop; Escape closes.
export function Drawer({
  title,
  backdropLabel,
  onClose,
  children,
  testId,
  initialFocus,
}: {
  title: string;
  backdropLabel: string;
  onClose: () => void;
  children: ReactNode;
  testId: string;
  // What takes the focus on opening; the panel itself by default.
  initialFocus?: () => HTMLElement | null;
}) {
  const panel = useRef<HTMLDivElement>(null);
  useDialogFocus(panel, initialFocus);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <>
      <button type="button" className="drawer-backdrop" aria-label={backdropLabel} onClick={onClose} />
      <div className="drawer" role="dialog" aria-modal="true" aria-label={title} data-testid={testId} ref={panel} tabIndex={-1}>
        <div className="drawer-head">
          <h2>{title}</h2>
          <button type="button" onClick={onClose}>
            关闭
          </button>
        </div>
        <div className="drawer-body">{children}</div>
      </div>
    </>
  );
}
