import { beforeEach, expect, it } from 'vitest';
import type { DownloadEvent, Update } from '../shell';
import { runUpdate } from './update';
import { IDLE_PROGRESS, progressPercent, updateProgress, type UpdateProgress } from './updateProgress';

let dialogs: string[];
let seen: UpdateProgress[];
let unsubscribe = () => {};
beforeEach(() => {
  unsubscribe();
  dialogs = [];
  seen = [];
  updateProgress.set(IDLE_PROGRESS);
  unsubscribe = updateProgress.subscribe(() => seen.push(updateProgress.get()));
});

const deps = (update: Partial<Update> | null, answer = '更新', relaunch = async () => {}) => ({
  check: async () => (update ? ({ available: true, version: '2026.10.1', body: '', ...update } as Update) : null),
  ask: async (m: string) => {
    dialogs.push(m);
    return answer;
  },
  relaunch,
});

it('the silent check without an update says nothing; the manual one says so', async () => {
  const asked: unknown[] = [];
  const record = (d: ReturnType<typeof deps>) => ({ ...d, check: (o: { silent: boolean }) => (asked.push(o), d.check()) });
  await runUpdate('silent', record(deps(null)));
  expect(dialogs).toEqual([]);
  await runUpdate('manual', record(deps({ available: false })));
  expect(dialogs).toEqual(['当前已是最新版本。']);
  // Only the start-up check may be skipped by a build that cannot update.
  expect(asked).toEqual([{ silent: true }, { silent: false }]);
});

it('a download of unknown size has no percentage until it installs, then restarts', async () => {
  let restarted = false;
  const update: Partial<Update> = {
    body: ' 修复 ',
    async downloadAndInstall(on?: (e: DownloadEvent) => void) {
      on?.({ event: 'Started', data: { contentLength: null } });
      on?.({ event: 'Progress', data: { chunkLength: 10 } });
      on?.({ event: 'Finished' });
    },
  };
  await runUpdate('manual', deps(update, '更新', async () => void (restarted = true)));
  expect(dialogs).toEqual(['发现新版本 2026.10.1。\n\n更新说明：修复\n\n是否立即下载并安装？']);
  expect(seen.map((p) => [p.phase, progressPercent(p)])).toEqual([
    ['downloading', null],
    ['downloading', null],
    ['downloading', null],
    ['installing', null],
    ['installing', null],
  ]);
  expect(restarted).toBe(true);
});

it('a failed download returns to idle, shows the failure and rethrows in manual mode', async () => {
  const update: Partial<Update> = {
    async downloadAndInstall(on?: (e: DownloadEvent) => void) {
      on?.({ event: 'Started', data: { contentLength: 200 } });
      on?.({ event: 'Progress', data: { chunkLength: 101 } });
      expect(progressPercent(updateProgress.get())).toBe(51);
      throw 'signature mismatch';
    },
  };
  await expect(runUpdate('manual', deps(update))).rejects.toBe('signature mismatch');
  expect(updateProgress.get().phase).toBe('idle');
  expect(dialogs.at(-1)).toBe('更新失败：无法完成更新，请稍后重试。\n\n详情：signature mismatch');
  await runUpdate('silent', deps(update));
  expect(dialogs.at(-1)).toBe('更新失败：无法完成更新，请稍后重试。\n\n详情：signature mismatch');
});
