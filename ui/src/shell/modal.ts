// In-page stand-ins for the native dialogs, used when the page runs in a
// browser through the serve carrier. Plain DOM so they work before and
// outside the React tree; one at a time, stacked when called while open.

import { keepTabInside } from '../lib/tabTrap';

export type DialogKind = 'info' | 'warning' | 'error';

export interface ModalOptions {
  title: string;
  message: string;
  kind: DialogKind;
  buttons: string[];
}

const overlayStyle =
  'position:fixed;inset:0;z-index:2147483000;display:flex;align-items:center;justify-content:center;' +
  'background:rgba(0,0,0,.35)';
const boxStyle =
  'min-width:20rem;max-width:32rem;padding:1.25rem;border-radius:.5rem;box-shadow:0 10px 30px rgba(0,0,0,.3);' +
  'background:var(--bg-elevated,#fff);color:var(--text-primary,#37352f);font:14px/1.5 system-ui,sans-serif';

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  style: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  e.setAttribute('style', style);
  if (text !== undefined) e.textContent = text;
  return e;
}

// The open dialogs, the newest last.
const stack: HTMLElement[] = [];

// The frame every in-page dialog shares: overlay, box, title. `close`
// removes it and gives the focus back.
export function openFrame(title: string, testId: string) {
  const previous = document.activeElement as HTMLElement | null;
  const overlay = el('div', overlayStyle);
  overlay.dataset.testid = testId;
  const box = el('div', boxStyle);
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const heading = el('h2', 'margin:0 0 .75rem;font-size:1rem;font-weight:600', title);
  heading.id = `${testId}-title-${Math.random().toString(36).slice(2)}`;
  box.setAttribute('aria-labelledby', heading.id);
  box.append(heading);
  overlay.append(box);
  document.body.append(overlay);
  // Tab and Shift+Tab go round inside the dialog on top, as in the page's own.
  stack.push(overlay);
  const trap = (e: KeyboardEvent) => {
    if (stack[stack.length - 1] === overlay) keepTabInside(e, box, 'button:not([disabled]), [tabindex]:not([tabindex="-1"])');
  };
  document.addEventListener('keydown', trap, true);
  const close = () => {
    document.removeEventListener('keydown', trap, true);
    stack.splice(stack.indexOf(overlay), 1);
    overlay.remove();
    previous?.focus?.();
  };
  return { overlay, box, close };
}

function buttonStyle(primary: boolean): string {
  return (
    'padding:.4rem .9rem;border-radius:.375rem;cursor:pointer;font:inherit;' +
    (primary
      ? 'border:0;background:var(--btn-primary-bg,#0b6e99);color:var(--btn-primary-fg,#fff)'
      : 'border:1px solid var(--border,#e9e9e7);background:transparent;color:inherit')
  );
}

export function makeButton(label: string, primary: boolean): HTMLButtonElement {
  const b = el('button', buttonStyle(primary), label);
  b.type = 'button';
  return b;
}

// Resolves with the label of the pressed button, or null when dismissed
// (Escape). The first button is the default one.
export function showModal(opts: ModalOptions): Promise<string | null> {
  return new Promise((resolve) => {
    const { overlay, box, close } = openFrame(opts.title, 'shell-modal');
    box.dataset.kind = opts.kind;
    const text = el('p', 'margin:0 0 1rem;white-space:pre-wrap;word-break:break-word', opts.message);
    box.append(text);
    const row = el('div', 'display:flex;justify-content:flex-end;gap:.5rem');
    const finish = (answer: string | null) => {
      overlay.removeEventListener('keydown', onKey);
      close();
      resolve(answer);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        finish(null);
      }
    };
    overlay.addEventListener('keydown', onKey);
    const buttons = opts.buttons.map((label, i) => {
      const b = makeButton(label, i === 0);
      b.addEventListener('click', () => finish(label));
      return b;
    });
    row.append(...buttons);
    box.append(row);
    buttons[0]?.focus();
  });
}
