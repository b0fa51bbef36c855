import { expect, it } from 'vitest';
import { isNewerVersion } from './version';

it('compares versions by number, major first', () => {
  expect(isNewerVersion('2026.10.1', '2026.9.11')).toBe(true);
  expect(isNewerVersion('2026.9.11', '2026.9.11')).toBe(false);
  expect(isNewerVersion('2026.9.9', '2026.9.11')).toBe(false);
  expect(isNewerVersion('2027', '2026.99.99')).toBe(true);
  expect(isNewerVersion('2026.x.12', '2026.0.11')).toBe(true);
});
