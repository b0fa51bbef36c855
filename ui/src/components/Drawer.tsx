import { useEffect, type ReactNode } from 'react';

// A panel sliding in from the right over a dimmed backdrop; Escape closes.
export function Drawer({
  title,
  backdropLabel,
  onClose,
  children,
  testId,
}: {
  title: string;
  backdropLabel: string;
  onClose: () => void;
  children: ReactNode;
  testId: string;
}) {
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
      <div className="drawer" role="dialog" aria-label={title} data-testid={testId}>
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
