// Handing URLs and items to the desktop. Only web, mail and phone links
// leave the page.
import { carrierKind, shellCall } from '../ipc';

const EXTERNAL = /^(https?:|mailto:|tel:)/i;

export function mayOpenExternally(url: string): boolean {
  return EXTERNAL.test(url);
}

export async function openUrl(url: string): Promise<void> {
  if (!mayOpenExternally(url)) throw `not allowed to open url: ${url}`;
  if (carrierKind() === 'window') {
    await shellCall('opener', 'open_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

export async function revealItemInDir(path: string): Promise<void> {
  await shellCall('opener', 'reveal_item_in_dir', { path });
}
