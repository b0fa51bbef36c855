import { useEffect, useState } from 'react';
import { invoke } from '../ipc';

// project id + ":" + path → data URL, for the page's lifetime.
const previewCache = new Map<string, string>();

export function Thumbnail({
  projectId,
  path,
  mime,
  label,
  onOpen,
}: {
  projectId: string;
  path: string;
  mime: string;
  label: string;
  onOpen: (url: string) => void;
}) {
  const key = `${projectId}:${path}`;
  const [url, setUrl] = useState<string | null | 'failed'>(previewCache.get(key) ?? null);
  useEffect(() => {
    if (previewCache.has(key)) return;
    let live = true;
    invoke<string>('read_attachment_preview', { req: { project_id: projectId, path, mime } })
      .then((u) => {
        previewCache.set(key, u);
        if (live) setUrl(u);
      })
      .catch(() => live && setUrl('failed'));
    return () => {
      live = false;
    };
  }, [key, projectId, path, mime]);
  if (url === null) return <span className="thumb placeholder">加载中</span>;
  if (url === 'failed') return <span className="thumb placeholder">无法加载</span>;
  return (
    <button type="button" className="thumb" aria-label={`${label}，点击放大`} onClick={() => onOpen(url)}>
      <img src={url} alt={label} />
    </button>
  );
}

export function ImagePreview({ url, onClose }: { url: string; onClose: () => void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="image-preview" role="dialog" aria-label="图片预览" onClick={onClose}>
      <img src={url} alt="图片预览" />
    </div>
  );
}
