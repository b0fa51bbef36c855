import { type PointerEvent, type RefObject, useEffect, useRef } from 'react';

// While the scroll bar's thumb is dragged, rows are not drawn in full: the
// thumb then follows the pointer exactly, over rows that show their text.
// `onEnd` runs when the drag ends.
export function useThumbDrag(scroller: RefObject<HTMLDivElement | null>, onEnd: () => void) {
  const dragging = useRef(false);
  const ended = useRef(onEnd);
  useEffect(() => {
    ended.current = onEnd;
  });
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    const el = scroller.current;
    if (!el || dragging.current || e.clientX < el.getBoundingClientRect().left + el.clientLeft + el.clientWidth) return;
    dragging.current = true;
    const end = (ev: Event) => {
      if (ev.type === 'pointermove' && (ev as globalThis.PointerEvent).buttons !== 0) return;
      dragging.current = false;
      for (const type of ['pointerup', 'mouseup', 'pointermove']) window.removeEventListener(type, end, true);
      ended.current();
    };
    for (const type of ['pointerup', 'mouseup', 'pointermove']) window.addEventListener(type, end, true);
  };
  return { dragging, onPointerDown };
}
