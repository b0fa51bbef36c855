import { describe, expect, it } from 'vitest';
import { applyDisplayOrder, mostRecentSession, moveSessionId, orderAfterCreate, orderAfterDelete, parseSessionOrder } from './sessionOrder';
import type { Session } from './types';

const s = (id: string, updated_at: string) => ({ id, updated_at }) as Session;
const list = [s('a', '2025-01-01'), s('b', '2025-03-01'), s('c', '2025-02-01'), s('d', '2025-03-01')];
const ids = (xs: Session[]) => xs.map((x) => x.id);

describe('session display order', () => {
  it('keeps backend order without a stored order', () => {
    expect(ids(applyDisplayOrder(list, {}, 'p'))).toEqual(['a', 'b', 'c', 'd']);
  });

  it('puts unplaced sessions first, newest first (stable), then the stored order without vanished ids', () => {
    const order = { p: ['c', 'gone', 'a'] };
    expect(ids(applyDisplayOrder(list, order, 'p'))).toEqual(['b', 'd', 'c', 'a']);
    expect(ids(applyDisplayOrder(list, { p: [] }, 'p'))).toEqual(['b', 'd', 'c', 'a']);
  });

  it('drag lands on the target index in either direction; a drop on itself does nothing', () => {
    expect(moveSessionId(['a', 'b', 'c', 'd'], 'a', 'c')).toEqual(['b', 'c', 'a', 'd']);
    expect(moveSessionId(['a', 'b', 'c', 'd'], 'd', 'b')).toEqual(['a', 'd', 'b', 'c']);
    expect(moveSessionId(['a', 'b'], 'a', 'a')).toBeNull();
    expect(moveSessionId(['a', 'b'], 'a', 'zz')).toBeNull();
  });

  it('bookkeeping: creation joins only an existing order; the last deletion removes the key', () => {
    expect(orderAfterCreate({}, 'p', 'n')).toEqual({});
    expect(orderAfterCreate({ p: ['a'] }, 'p', 'n')).toEqual({ p: ['n', 'a'] });
    expect(orderAfterDelete({ p: ['a', 'b'] }, 'p', 'a')).toEqual({ p: ['b'] });
    expect(orderAfterDelete({ p: ['a'], q: ['x'] }, 'p', 'a')).toEqual({ q: ['x'] });
  });

  it('reads only lists of texts from storage', () => {
    expect(parseSessionOrder({ p: ['a'], q: [1], r: 'a', s: [] })).toEqual({ p: ['a'], s: [] });
    expect(parseSessionOrder(['a'])).toEqual({});
  });

  it('the most recently updated session wins; the first listed on a tie', () => {
    expect(mostRecentSession(list)?.id).toBe('b');
    expect(mostRecentSession([])).toBeUndefined();
  });
});
