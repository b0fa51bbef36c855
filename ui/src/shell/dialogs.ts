// Message, confirmation and folder dialogs for the page: native in the
// window, in-page in the browser. Same texts and buttons on both.
import { carrierKind, shellCall } from '../ipc';
import { chooseFolder } from './folder_chooser';
import { showModal, type DialogKind } from './modal';

export type { DialogKind } from './modal';

export interface MessageOptions {
  title?: string;
  kind?: DialogKind;
}

// The one button of a plain message dialog.
export const OK_LABEL = '确定';

// Shows `message` with the given buttons; the label pressed, or null when
// the dialog was closed without one.
export async function ask(message: string, buttons: string[], opts: MessageOptions = {}): Promise<string | null> {
  const title = opts.title ?? 'Pennorak';
  const kind = opts.kind ?? 'info';
  if (carrierKind() === 'window') {
    return (await shellCall<string | null>('dialog', 'message', { message, title, kind, buttons })) ?? null;
  }
  return showModal({ title, message, kind, buttons });
}

export async function message(text: string, opts: MessageOptions = {}): Promise<void> {
  await ask(text, [OK_LABEL], opts);
}

// A two-button question: true only when the first button was pressed.
export async function confirm(
  text: string,
  opts: MessageOptions & { okLabel: string; cancelLabel: string },
): Promise<boolean> {
  return (await ask(text, [opts.okLabel, opts.cancelLabel], opts)) === opts.okLabel;
}

// The folder dialog (one folder): its path, or null when cancelled.
export async function openFolder(opts: { title?: string } = {}): Promise<string | null> {
  if (carrierKind() === 'window') {
    const chosen = await shellCall<string | string[] | null>('dialog', 'open', {
      directory: true,
      multiple: false,
      ...(opts.title ? { title: opts.title } : {}),
    });
    return typeof chosen === 'string' ? chosen : null;
  }
  return chooseFolder({ title: opts.title });
}
