import type { DownloadEvent, Update } from '../shell';
import { dialogText, explainFailure } from './failureText';
import { updateProgress } from './updateProgress';

export type UpdateMode = 'silent' | 'manual';

export interface UpdateDeps {
  check(opts: { silent: boolean }): Promise<Update | null>;
  ask(message: string, buttons: string[], opts: { title: string; kind: 'info' | 'warning' | 'error' }): Promise<string | null>;
  relaunch(): Promise<void>;
}


export function confirmText(version: string, notes: string): string {
  const body = notes.trim() === '' ? '无' : notes.trim();
  return `发现新版本 ${version}。\n\n更新说明：${body}\n\n是否立即下载并安装？`;
}

// Check, confirm, download with progress, install, restart. A failure
// always gets a dialog; in manual mode it is also thrown to the caller.
export async function runUpdate(mode: UpdateMode, deps: UpdateDeps): Promise<void> {
  try {
    const update = await deps.check({ silent: mode === 'silent' });
    if (!update || !update.available) {
      if (mode === 'manual') await deps.ask('当前已是最新版本。', ['确定'], { title: '检查更新', kind: 'info' });
      return;
    }
    const choice = await deps.ask(confirmText(update.version, update.body ?? ''), ['更新', '稍后'], { title: '发现新版本', kind: 'info' });
    if (choice !== '更新') return;
    let p = { phase: 'downloading' as const, version: update.version, downloaded: 0, total: null as number | null };
    updateProgress.set(p);
    await update.downloadAndInstall((e: DownloadEvent) => {
      if (e.event === 'Started') p = { ...p, total: e.data.contentLength ?? null };
      else if (e.event === 'Progress') p = { ...p, downloaded: p.downloaded + e.data.chunkLength };
      else if (e.event === 'Finished') {
        updateProgress.set({ ...p, phase: 'installing' });
        return;
      }
      updateProgress.set(p);
    });
    updateProgress.set({ ...updateProgress.get(), phase: 'installing' });
    await deps.relaunch();
  } catch (e) {
    updateProgress.set({ phase: 'idle', version: '', downloaded: 0, total: null });
    const shown = explainFailure(e, '无法完成更新，请稍后重试。');
    await deps.ask(dialogText('更新失败：', shown), ['确定'], { title: '更新失败', kind: 'error' }).catch(() => null);
    if (mode === 'manual') throw e;
  }
}
