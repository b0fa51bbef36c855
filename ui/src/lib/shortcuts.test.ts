import { expect, it } from 'vitest';
import { decodeShortcut } from './shortcuts';

it('decodes the global keys', () => {
  const k = (key: string, more: Partial<{ shiftKey: boolean; altKey: boolean; metaKey: boolean; code: string }> = {}) => ({
    key,
    ctrlKey: true,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...more,
  });
  expect(decodeShortcut(k('k'), false, false)).toBe('palette');
  expect(decodeShortcut(k('K', { shiftKey: true }), false, false)).toBeNull();
  expect(decodeShortcut(k('n'), false, true)).toBeNull();
  expect(decodeShortcut(k('+', { shiftKey: true }), false, true)).toBe('zoomIn');
  expect(decodeShortcut(k('0', { altKey: true }), false, false)).toBeNull();
  expect(decodeShortcut({ ...k('k'), ctrlKey: false, metaKey: true }, true, false)).toBe('palette');
  expect(decodeShortcut(k('k'), true, false)).toBeNull();
});
