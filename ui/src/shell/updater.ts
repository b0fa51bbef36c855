// The self-update service: check the manifest, then download, verify and
// install with progress. The program restarts through ./process.
import { listen, shellCall } from '../ipc';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface UpdateInfo {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string;
  rawJson: Record<string, unknown>;
}

export interface Update extends UpdateInfo {
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
}

// The progress event the backend sends for one download.
export const UPDATER_PROGRESS_EVENT = 'updater-progress';

// `silent`: the start-up check, which finds nothing while this build
// cannot install updates.
export async function check(opts: { silent?: boolean } = {}): Promise<Update | null> {
  const info = await shellCall<UpdateInfo | null>('updater', 'check', opts.silent ? { silent: true } : {});
  if (!info) return null;
  return {
    ...info,
    async downloadAndInstall(onEvent) {
      const off = listen<DownloadEvent & { rid: number }>(UPDATER_PROGRESS_EVENT, (p) => {
        if (p.rid !== info.rid || !onEvent) return;
        const { rid: _rid, ...event } = p;
        onEvent(event as DownloadEvent);
      });
      try {
        await shellCall('updater', 'download_and_install', { rid: info.rid });
      } finally {
        off();
      }
    },
  };
}
