import type { Workspace } from './Workspace';

export const log = (what: string, e: unknown) => console.error(`[pennorak] ${what}:`, e);
export const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export function newId(): string {
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

export async function blobToBase64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// One concern of the page's state. A store reaches the others through the
// workspace that composed it; every change is announced on the shared hub.
export abstract class Store {
  constructor(protected readonly page: Workspace) {}

  protected notify(): void {
    this.page.changes.notify();
  }
}
