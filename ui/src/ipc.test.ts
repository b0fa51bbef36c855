import { describe, expect, it, vi } from 'vitest';
import { CarrierError, serveCarrier, serveToken, STALE_PAGE_TEXT, UNREACHABLE_TEXT, windowCarrier, type ConnectionState } from './ipc';

describe('window carrier', () => {
  it('sends JSON text and parses the reply text, keeping key order', async () => {
    const post = vi.fn(async (_m: string) => '{"b":1,"a":2}');
    const c = windowCarrier({ postMessage: post }, {} as Window);
    const v = await c.invoke('list_models', { x: 1 });
    expect(post).toHaveBeenCalledWith('{"cmd":"list_models","args":{"x":1}}');
    expect(Object.keys(v as object)).toEqual(['b', 'a']);
  });

  it('rejects with the error text', async () => {
    const c = windowCarrier({ postMessage: async () => Promise.reject(new Error('boom')) }, {} as Window);
    await expect(c.invoke('x', {})).rejects.toBe('boom');
  });

  it('delivers events in order and stops after unlisten', () => {
    const target = {} as Window;
    const c = windowCarrier({ postMessage: async () => 'null' }, target);
    const seen: unknown[] = [];
    const off = c.listen('agent-event', (p) => seen.push(p));
    target.__pennorak_event!('agent-event', '{"n":1}');
    target.__pennorak_event!('other', '{"n":9}');
    target.__pennorak_event!('agent-event', '{"n":2}');
    off();
    target.__pennorak_event!('agent-event', '{"n":3}');
    expect(seen).toEqual([{ n: 1 }, { n: 2 }]);
  });
});

describe('serve carrier', () => {
  const respond = (status: number, body: string) =>
    vi.fn(async (_u: string, _i?: RequestInit) => new Response(body, { status }));

  it('posts to /ipc/<name> with the token and answers the JSON value', async () => {
    const f = respond(200, '[1,2]');
    const c = serveCarrier('t0k', f as unknown as typeof fetch, () => ({}) as EventSource);
    expect(await c.invoke('list_models', {})).toEqual([1, 2]);
    expect(f.mock.calls[0][0]).toBe('/ipc/list_models?token=t0k');
    expect(f.mock.calls[0][1]?.body).toBe('{}');
  });

  it.each([
    [400, '"bad request text"', 'bad request text'],
    [404, '"Command x not found"', 'Command x not found'],
  ])('status %i rejects with the error text', async (status, body, text) => {
    const c = serveCarrier('t', respond(status, body) as unknown as typeof fetch, () => ({}) as EventSource);
    await expect(c.invoke('x', {})).rejects.toBe(text);
  });

  it('opens one event stream with the token', () => {
    const urls: string[] = [];
    const handlers: Array<(e: MessageEvent<string>) => void> = [];
    const es = { addEventListener: (_n: string, h: (e: MessageEvent<string>) => void) => handlers.push(h) };
    const c = serveCarrier('a b', respond(200, 'null') as unknown as typeof fetch, (u) => {
      urls.push(u);
      return es as unknown as EventSource;
    });
    const seen: unknown[] = [];
    c.listen('agent-event', (p) => seen.push(p));
    c.listen('agent-event', (p) => seen.push(p));
    handlers[0]({ data: '{"kind":"x"}' } as MessageEvent<string>);
    expect(urls).toEqual(['/events?token=a%20b']);
    expect(seen).toEqual([{ kind: 'x' }, { kind: 'x' }]);
  });

  it('reports a lost stream, opens a closed one again and reports it back', async () => {
    vi.useFakeTimers();
    try {
      type Fake = { readyState: number; on: Map<string, Array<(e: unknown) => void>>; addEventListener: (n: string, h: (e: unknown) => void) => void };
      const made: Fake[] = [];
      const make = () => {
        const on = new Map<string, Array<(e: unknown) => void>>();
        const es: Fake = { readyState: 0, on, addEventListener: (n, h) => on.set(n, [...(on.get(n) ?? []), h]) };
        made.push(es);
        return es as unknown as EventSource;
      };
      const fire = (es: Fake, name: string, e: unknown = {}) => es.on.get(name)?.forEach((h) => h(e));
      const c = serveCarrier('t', respond(200, 'null') as unknown as typeof fetch, make, 50);
      const states: ConnectionState[] = [];
      c.onConnection!((state) => states.push(state));
      const seen: unknown[] = [];
      c.listen('agent-event', (p) => seen.push(p));
      fire(made[0], 'error'); // dropped: the browser retries this one itself
      await vi.advanceTimersByTimeAsync(100);
      expect(made.length).toBe(1);
      made[0].readyState = 2;
      fire(made[0], 'error'); // refused: given up, so opened again here
      await vi.advanceTimersByTimeAsync(60);
      expect(made.length).toBe(2);
      fire(made[1], 'open');
      fire(made[1], 'agent-event', { data: '{"n":1}' });
      expect(states).toEqual(['down', 'up']);
      expect(seen).toEqual([{ n: 1 }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a backend that cannot be reached rejects in Chinese and keeps the browser text as detail', async () => {
    const f = vi.fn(async () => {
      throw new TypeError('Failed to fetch');
    });
    const c = serveCarrier('t', f as unknown as typeof fetch, () => ({ addEventListener: () => {} }) as unknown as EventSource);
    const e = await c.invoke('x', {}).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CarrierError);
    expect((e as CarrierError).message).toBe(UNREACHABLE_TEXT);
    expect((e as CarrierError).detail).toBe('Failed to fetch');
  });

  it('a refused token makes the page stale for good: commands say so and the stream is not opened again', async () => {
    vi.useFakeTimers();
    try {
      const made: Array<{ readyState: number; closed: boolean; on: Map<string, () => void> }> = [];
      const make = () => {
        const es = { readyState: 0, closed: false, on: new Map<string, () => void>(), addEventListener: (n: string, h: () => void) => es.on.set(n, h), close: () => (es.closed = true) };
        made.push(es);
        return es as unknown as EventSource;
      };
      // The restarted server answers every request of this page with 403.
      const c = serveCarrier('old', respond(403, 'forbidden') as unknown as typeof fetch, make, 50);
      const states: ConnectionState[] = [];
      c.onConnection!((s) => states.push(s));
      c.listen('agent-event', () => {});
      made[0].readyState = 2;
      made[0].on.get('error')!();
      await vi.advanceTimersByTimeAsync(200);
      expect(states).toEqual(['down', 'stale']);
      expect(made.length).toBe(1);
      const e = await c.invoke('send_message', {}).catch((x: unknown) => x);
      expect((e as CarrierError).message).toBe(STALE_PAGE_TEXT);
      expect((e as CarrierError).detail).toBe('forbidden');
      // A command refused first marks the page stale at once.
      const d = serveCarrier('old', respond(403, 'forbidden') as unknown as typeof fetch, make, 50);
      const seen: ConnectionState[] = [];
      d.onConnection!((s) => seen.push(s));
      await d.invoke('x', {}).catch(() => null);
      expect(seen).toEqual(['stale']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('reads the token from the query', () => {
    expect(serveToken('?token=abc&x=1')).toBe('abc');
    expect(serveToken('')).toBe('');
  });
});
