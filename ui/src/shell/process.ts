// Restarting the program. In the browser the server goes away for a moment
// and comes back on the same address; the page reloads once it answers.
import { carrierKind, shellCall } from '../ipc';

const POLL_MS = 500;
const POLL_LIMIT = 120;

export async function relaunch(): Promise<void> {
  await shellCall('process', 'restart');
  if (carrierKind() === 'window') return;
  const here = window.location.href;
  for (let i = 0; i < POLL_LIMIT; i += 1) {
    await new Promise((r) => setTimeout(r, POLL_MS));
    try {
      const res = await fetch(here, { cache: 'no-store' });
      if (res.ok) {
        window.location.reload();
        return;
      }
    } catch {
      // not back yet
    }
  }
  throw '重启后未能重新连接';
}
