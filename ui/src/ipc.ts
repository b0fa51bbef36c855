// The page's only way to the backend: invoke(name, args) and
// listen('agent-event', cb). It picks the carrier once:
//  - window: the script message handler `pennorak` with reply. The request
//    is JSON text {cmd, args}; the reply is the answer's JSON text, an error
//    rejects with the error text. Events arrive through
//    window.__pennorak_event(name, payloadText), called in order.
//  - serve: POST /ipc/<name>?token=… answered 200 with the JSON value or an
//    error status with the error text as a JSON string; events through
//    EventSource('/events?token=…').
// JSON crosses as text both ways so object key order survives.
//
// The shell's own operations ("plugin:<part>|<op>") go the same way: the
// window takes them through the message handler; the serve carrier answers
// POST /shell/<part>/<op>?token=… and GET /shell/folders?path=…&token=…
// (its dialogs and zoom live in the page, see ./shell/).

import { CarrierError } from './lib/carrierError';

export { CarrierError, STALE_PAGE_TEXT, UNREACHABLE_TEXT } from './lib/carrierError';

export type EventCallback<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { pennorak?: ReplyHandler } };
    __pennorak_event?: (name: string, payloadText: string) => void;
  }
}

export type CarrierKind = 'window' | 'serve';

// Whether the backend can be reached: 'down' while it cannot (it may come
// back), 'stale' once it answers that this page's token is no longer valid
// (the program was started again with a new one).
export type ConnectionState = 'up' | 'down' | 'stale';


interface Carrier {
  kind: CarrierKind;
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: EventCallback): Unlisten;
  shell(part: string, op: string, args: Record<string, unknown>): Promise<unknown>;
  // Serve carrier only: folders under the user's home for the in-page chooser.
  homeFolders?(path: string): Promise<HomeFolderListing>;
  // Whether the event stream reaches the backend; the window always does.
  onConnection?(cb: (state: ConnectionState) => void): Unlisten;
}

export interface HomeFolderListing {
  path: string;
  parent: string | null;
  home: string;
  folders: { name: string; path: string }[];
}

type Listeners = Map<string, Set<EventCallback>>;

function addListener(listeners: Listeners, event: string, cb: EventCallback): Unlisten {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(cb);
  return () => {
    listeners.get(event)?.delete(cb);
  };
}

function deliver(listeners: Listeners, event: string, payloadText: string): void {
  const set = listeners.get(event);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadText);
  } catch {
    return;
  }
  for (const cb of [...set]) cb(payload);
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function windowCarrier(handler: ReplyHandler, target: Window): Carrier {
  const listeners: Listeners = new Map();
  target.__pennorak_event = (name, payloadText) => deliver(listeners, name, payloadText);
  const call = async (name: string, args: Record<string, unknown>) => {
    let reply: unknown;
    try {
      reply = await handler.postMessage(JSON.stringify({ cmd: name, args }));
    } catch (e) {
      throw errorText(e);
    }
    if (typeof reply !== 'string') throw `no answer to ${name}`;
    return JSON.parse(reply);
  };
  return {
    kind: 'window',
    invoke: call,
    listen(event, cb) {
      return addListener(listeners, event, cb);
    },
    shell(part, op, args) {
      return call(`plugin:${part}|${op}`, args);
    },
  };
}

async function answerOf(res: Response): Promise<unknown> {
  const text = await res.text();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    value = text;
  }
  if (!res.ok) throw typeof value === 'string' ? value : text;
  return value;
}

// The token comes with the URL the serve carrier printed; it is only ever
// sent back to this page's own origin.
export function serveToken(search: string): string {
  return new URLSearchParams(search).get('token') ?? '';
}

// How long a closed event stream waits before it is opened again.
export const RECONNECT_MS = 2000;

export function serveCarrier(
  token: string,
  fetchFn: typeof fetch,
  makeEventSource: (url: string) => EventSource,
  reconnectMs = RECONNECT_MS,
): Carrier {
  const listeners: Listeners = new Map();
  const query = `token=${encodeURIComponent(token)}`;
  const events = new Set<string>();
  const watchers = new Set<(state: ConnectionState) => void>();
  let state: ConnectionState = 'up';
  let source: EventSource | null = null;
  const setState = (now: ConnectionState) => {
    // A refused token never becomes valid again.
    if (now === state || state === 'stale') return;
    state = now;
    if (now === 'stale') {
      source?.close();
      source = null;
    }
    for (const cb of [...watchers]) cb(now);
  };
  const attach = (es: EventSource, event: string) =>
    es.addEventListener(event, (e) => deliver(listeners, event, (e as MessageEvent<string>).data));
  // Whether the server still takes this page's token: the event route
  // answers its status without side effects.
  const tokenRefused = async (): Promise<boolean> => {
    const abort = new AbortController();
    try {
      const res = await fetchFn(`/events?${query}`, { signal: abort.signal, credentials: 'same-origin' });
      return res.status === 403;
    } catch {
      return false;
    } finally {
      abort.abort();
    }
  };
  // The browser retries a dropped stream by itself, but gives up on one the
  // server refused or closed: that one is opened again after a pause,
  // unless the server refused this page's token.
  const open = (): EventSource => {
    const es = makeEventSource(`/events?${query}`);
    for (const event of events) attach(es, event);
    es.addEventListener('open', () => setState('up'));
    es.addEventListener('error', () => {
      setState('down');
      if (es.readyState !== 2) return; // EventSource.CLOSED
      void tokenRefused().then((refused) => {
        if (refused) return setState('stale');
        setTimeout(() => {
          if (source === es) source = open();
        }, reconnectMs);
      });
    });
    return es;
  };
  const subscribe = (event: string) => {
    events.add(event);
    if (state === 'stale') return;
    if (!source) source = open();
    else attach(source, event);
  };
  const send = async (url: string, init: RequestInit): Promise<unknown> => {
    let res: Response;
    try {
      res = await fetchFn(url, { ...init, credentials: 'same-origin' });
    } catch (e) {
      throw new CarrierError('unreachable', errorText(e));
    }
    if (res.status === 403) {
      setState('stale');
      throw new CarrierError('stale', (await res.text().catch(() => '')) || 'forbidden');
    }
    return answerOf(res);
  };
  const post = (path: string, args: Record<string, unknown>) =>
    send(`${path}?${query}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
  return {
    kind: 'serve',
    invoke(name, args) {
      return post(`/ipc/${encodeURIComponent(name)}`, args);
    },
    listen(event, cb) {
      if (!listeners.has(event)) subscribe(event);
      return addListener(listeners, event, cb);
    },
    shell(part, op, args) {
      return post(`/shell/${encodeURIComponent(part)}/${encodeURIComponent(op)}`, args);
    },
    onConnection(cb) {
      if (state !== 'up') cb(state);
      watchers.add(cb);
      return () => {
        watchers.delete(cb);
      };
    },
    async homeFolders(path) {
      return (await send(`/shell/folders?path=${encodeURIComponent(path)}&${query}`, {})) as HomeFolderListing;
    },
  };
}

let carrier: Carrier | null = null;

function pick(): Carrier {
  if (carrier) return carrier;
  const handler = window.webkit?.messageHandlers?.pennorak;
  carrier = handler
    ? windowCarrier(handler, window)
    : serveCarrier(serveToken(window.location.search), window.fetch.bind(window), (u) => new EventSource(u));
  return carrier;
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return pick().invoke(name, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, cb: EventCallback<T>): Unlisten {
  return pick().listen(event, cb as EventCallback);
}

// Called whenever the backend can no longer, or can again, be reached.
export function onConnection(cb: (state: ConnectionState) => void): Unlisten {
  return pick().onConnection?.(cb) ?? (() => {});
}

export function carrierKind(): CarrierKind {
  return pick().kind;
}

// One shell operation, e.g. shellCall('dialog', 'message', {...}). Callers
// use the helpers of ./shell/, which know which carrier serves what.
export function shellCall<T = unknown>(part: string, op: string, args: Record<string, unknown> = {}): Promise<T> {
  return pick().shell(part, op, args) as Promise<T>;
}

export function listHomeFolders(path: string): Promise<HomeFolderListing> {
  const c = pick();
  if (!c.homeFolders) return Promise.reject('the folder listing exists only in the browser');
  return c.homeFolders(path);
}
