import { readJson, isPlainObject, type KeyValueStore } from './storage';
import { KEY_SESSION_ORDER } from './prefs';
import type { Session } from './types';

export type SessionOrder = Record<string, string[]>;

export function parseSessionOrder(v: unknown): SessionOrder {
  if (!isPlainObject(v)) return {};
  const out: SessionOrder = {};
  for (const [k, list] of Object.entries(v)) {
    if (Array.isArray(list) && list.every((x) => typeof x === 'string')) out[k] = list as string[];
  }
  return out;
}

export function readSessionOrder(store: KeyValueStore): SessionOrder {
  return parseSessionOrder(readJson(store, KEY_SESSION_ORDER));
}

export function writeSessionOrder(store: KeyValueStore, order: SessionOrder): void {
  store.setItem(KEY_SESSION_ORDER, JSON.stringify(order));
}

function byUpdatedDesc(a: Session, b: Session): number {
  return a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0;
}

// Sessions the user never placed come first, newest first; the placed ones
// follow in the stored order.
export function applyDisplayOrder(sessions: readonly Session[], order: SessionOrder, projectId: string): Session[] {
  if (!Object.hasOwn(order, projectId)) return [...sessions];
  const stored = order[projectId];
  const byId = new Map(sessions.map((s) => [s.id, s]));
  const placed: Session[] = [];
  const seen = new Set<string>();
  for (const id of stored) {
    const s = byId.get(id);
    if (s && !seen.has(id)) {
      placed.push(s);
      seen.add(id);
    }
  }
  const rest = sessions.filter((s) => !seen.has(s.id)).sort(byUpdatedDesc);
  return [...rest, ...placed];
}

// Dropping A on B puts A at B's former index; null when nothing moves.
export function moveSessionId(ids: readonly string[], dragged: string, target: string): string[] | null {
  if (dragged === target) return null;
  const from = ids.indexOf(dragged);
  const to = ids.indexOf(target);
  if (from < 0 || to < 0) return null;
  const next = ids.filter((id) => id !== dragged);
  next.splice(to, 0, dragged);
  return next;
}

export function orderAfterCreate(order: SessionOrder, projectId: string, sessionId: string): SessionOrder {
  if (!Object.hasOwn(order, projectId)) return order;
  return { ...order, [projectId]: [sessionId, ...order[projectId].filter((id) => id !== sessionId)] };
}

export function orderAfterDelete(order: SessionOrder, projectId: string, sessionId: string): SessionOrder {
  if (!Object.hasOwn(order, projectId)) return order;
  const list = order[projectId].filter((id) => id !== sessionId);
  const next = { ...order };
  if (list.length === 0) delete next[projectId];
  else next[projectId] = list;
  return next;
}

// Greatest updated_at; on a tie the one listed first.
export function mostRecentSession(sessions: readonly Session[]): Session | undefined {
  let best: Session | undefined;
  for (const s of sessions) if (!best || s.updated_at > best.updated_at) best = s;
  return best;
}
