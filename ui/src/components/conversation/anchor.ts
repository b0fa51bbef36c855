// The first row in view and where it stood, so that rows measured or drawn
// above it do not move what is shown.
export interface Anchor {
  key: string;
  i: number;
  offset: number;
}

const offsetIn = (scroller: HTMLElement, el: HTMLElement) => el.getBoundingClientRect().top - scroller.getBoundingClientRect().top;

export function anchorOf(scroller: HTMLElement, row: HTMLElement | null, key: string, i: number): Anchor | null {
  return row ? { key, i, offset: offsetIn(scroller, row) } : null;
}

// Scrolls so that `el` stands `offset` from the top of the view again.
export function holdAt(scroller: HTMLElement, el: HTMLElement, offset: number): void {
  const moved = offsetIn(scroller, el) - offset;
  if (Math.abs(moved) >= 0.5) scroller.scrollTop += moved;
}

export { offsetIn };
