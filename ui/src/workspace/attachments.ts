import { dialogText, explainFailure } from '../lib/failureText';
import { invoke } from '../ipc';
import { mentionText } from '../lib/mention';
import type { Attachment } from '../lib/types';
import { ask } from '../shell';
import { blobToBase64, errorText, Store } from './common';

export interface PendingAttachment extends Attachment {
  previewUrl: string;
}

export const MAX_IMAGES = 4;
export const IMPORT_LIMIT_BYTES = 104_857_600;
export const IMAGE_MIMES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
const EXT_MIME: Record<string, string> = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif' };

// A picked file's type, trusting the extension when the browser gives none.
export function acceptedImageMime(file: { name: string; type: string }): string | null {
  if (IMAGE_MIMES.includes(file.type)) return file.type;
  const ext = file.name.split('.').pop()?.toLowerCase() ?? '';
  return Object.hasOwn(EXT_MIME, ext) ? EXT_MIME[ext] : null;
}

export function extensionForMime(mime: string): string {
  return { 'image/jpeg': 'jpg', 'image/webp': 'webp', 'image/gif': 'gif' }[mime] ?? 'png';
}

// Images waiting to go with the next message, and files copied into the
// project with "+".
export class Attachments extends Store {
  pending: PendingAttachment[] = [];
  importing = false;

  // Releases the previews; the caller notifies.
  dropAll(): void {
    for (const a of this.pending) {
      try {
        URL.revokeObjectURL(a.previewUrl);
      } catch {
        // nothing held
      }
    }
    this.pending = [];
  }

  remove(path: string): void {
    const gone = this.pending.filter((a) => a.path === path);
    for (const a of gone) URL.revokeObjectURL(a.previewUrl);
    this.pending = this.pending.filter((a) => a.path !== path);
    this.notify();
  }

  async addPastedImage(file: Blob, mime: string): Promise<void> {
    const { modelConfig, notices, projects } = this.page;
    if (!projects.activeProjectId) return notices.showSendBlocker({ kind: 'no_project' });
    if (!modelConfig.supportsImages()) return notices.notifyToast(modelConfig.visionRefusalText());
    const sessionId = await projects.ensureActiveSession();
    const projectId = projects.activeProjectId;
    if (!sessionId || !projectId) return notices.showSendBlocker({ kind: 'no_project' });
    if (this.pending.length >= MAX_IMAGES) return notices.notifyToast(`单条消息最多 ${MAX_IMAGES} 张图片`);
    let data: string;
    try {
      data = await blobToBase64(file);
    } catch {
      return notices.notifyToast('failed to read image');
    }
    try {
      const saved = await invoke<Attachment>('save_upload', {
        req: { project_id: projectId, filename: `paste.${extensionForMime(mime)}`, mime, data_base64: data },
      });
      if (projects.activeSessionId !== sessionId) return;
      this.pending = [...this.pending, { path: saved.path, mime: saved.mime, previewUrl: URL.createObjectURL(file) }];
      this.notify();
    } catch (e) {
      notices.notifyToast(errorText(e));
    }
  }

  notifyInvalidImagePick(): void {
    this.page.notices.notifyToast('仅支持 PNG、JPEG、WebP、GIF 图片');
  }

  // "+": copies files into the project root and mentions them at the cursor.
  async importFiles(files: readonly File[]): Promise<void> {
    const { composer, notices, projects } = this.page;
    if (this.importing || files.length === 0) return;
    if (!projects.activeProjectId) return notices.showSendBlocker({ kind: 'no_project' });
    await projects.ensureActiveSession();
    const projectId = projects.activeProjectId;
    if (!projectId) return;
    this.importing = true;
    this.notify();
    const paths: string[] = [];
    try {
      for (const file of files) {
        const name = file.name.split(/[\\/]/).pop() ?? file.name;
        if (file.size > IMPORT_LIMIT_BYTES) {
          await ask(`「${name}」超过 ${IMPORT_LIMIT_BYTES / 1048576}MB 限制，已跳过。`, ['确定'], { title: '文件过大', kind: 'warning' }).catch(() => null);
          continue;
        }
        let data: string;
        try {
          data = await blobToBase64(file);
        } catch {
          continue;
        }
        const path = await this.importOne(projectId, name, data);
        if (path !== null) paths.push(path);
      }
    } finally {
      this.importing = false;
    }
    if (paths.length > 0 && projects.activeProjectId === projectId) {
      this.page.files.mergePaths(paths);
      composer.insertAtCursor(paths.map(mentionText).join(' ') + ' ');
    }
    composer.focusRequest += 1;
    this.notify();
  }

  private async importOne(projectId: string, filename: string, data: string): Promise<string | null> {
    const call = (onConflict: string) =>
      invoke<{ path: string; renamed: boolean }>('import_project_file_cmd', {
        req: { project_id: projectId, filename, data_base64: data, on_conflict: onConflict },
      });
    const fail = async (e: unknown) => {
      await ask(dialogText('', explainFailure(e)), ['确定'], { title: '导入失败', kind: 'error' }).catch(() => null);
      return null;
    };
    try {
      return (await call('fail_if_exists')).path;
    } catch (e) {
      if (!errorText(e).includes('file already exists')) return fail(e);
    }
    const choice = await ask(`「${filename}」已存在，如何处理？`, ['覆盖', '另存为', '取消'], {
      title: '文件已存在',
      kind: 'warning',
    }).catch(() => null);
    const mode = choice === '覆盖' ? 'overwrite' : choice === '另存为' ? 'rename' : null;
    if (mode === null) return null;
    try {
      return (await call(mode)).path;
    } catch (e) {
      return fail(e);
    }
  }
}
