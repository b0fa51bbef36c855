import { describe, expect, it } from 'vitest';
import { flyoutPlacement } from './ModelFlyout';

const win = { width: 960, height: 640 };
const at = (top: number) => ({ left: 300, top, bottom: top + 20, width: 200 });

describe('flyoutPlacement', () => {
  it.each([
    ['above a trigger at the foot, where it fits', at(504), 420, { maxHeight: 420, bottom: 144 }],
    ['below a trigger at the top', at(50), 300, { maxHeight: 300, top: 78 }],
    ['over a trigger in the middle, whole within the window', at(290), 420, { maxHeight: 420, top: 212 }],
    ['taller than the window: the window high, scrolling inside', at(290), 900, { maxHeight: 624, top: 8 }],
    ['its height not known yet: as high as it may be', at(504), 0, { maxHeight: 480, bottom: 144 }],
  ])('%s', (_, trigger, natural, want) => {
    const place = flyoutPlacement(trigger, win, natural);
    expect({ maxHeight: place.maxHeight, top: place.top, bottom: place.bottom }).toEqual({ top: undefined, bottom: undefined, ...want });
    expect([place.left, place.width]).toEqual([300, 300]);
  });
});
