import { appendSlashChoice, type TextEdit } from '../lib/slash';
import { slashItem } from '../lib/slashItems';
import { Store } from './common';

// The text being written and where its cursor is.
export class Composer extends Store {
  input = '';
  // Where the cursor is, kept on every change and selection.
  cursor = 0;
  // Raised so the composer takes the focus (a chip, a restored text).
  focusRequest = 0;
  cursorAtEnd = false;
  // Set after an import so the composer puts the cursor after the mentions.
  placeCursor: number | null = null;
  // Set by a slash insertion: the composer selects this range when focused.
  placeSelection: { start: number; end: number } | null = null;

  setInput(text: string): void {
    this.input = text;
    this.notify();
  }

  // The composer takes the focus, cursor at the start.
  requestFocus(): void {
    this.cursorAtEnd = false;
    this.focusRequest += 1;
    this.notify();
  }

  chooseSuggestion(text: string): void {
    this.input = text;
    this.cursorAtEnd = true;
    this.focusRequest += 1;
    this.notify();
  }

  // The text went out; the caller notifies.
  clear(): void {
    this.input = '';
  }

  // A refused send gives its text back.
  restore(text: string): void {
    this.input = text;
    this.cursorAtEnd = true;
  }

  // Puts text at the cursor and the cursor after it.
  insertAtCursor(text: string): void {
    const at = Math.min(this.cursor, this.input.length);
    this.input = this.input.slice(0, at) + text + this.input.slice(at);
    this.cursor = at + text.length;
    this.cursorAtEnd = false;
    this.placeCursor = this.cursor;
  }

  applyTextEdit(edit: TextEdit): void {
    this.input = edit.text;
    this.cursor = edit.selectionEnd;
    this.placeSelection = { start: edit.selectionStart, end: edit.selectionEnd };
    this.focusRequest += 1;
    this.notify();
  }

  // From the palette: no checks, always at the end of the input.
  insertSlashCommandPrompt(id: string): void {
    const item = slashItem(id);
    if (item) this.applyTextEdit(appendSlashChoice(this.input, item));
  }

  // The checks before a popup or menu choice; false stops it.
  async prepareSlashChoice(id: string): Promise<boolean> {
    const item = slashItem(id);
    if (!item) return false;
    const { conversation, notices, projects, runs } = this.page;
    if (conversation.activeClarify && item.prompt === undefined) {
      notices.showSendBlocker({ kind: 'clarify_pending' });
      return false;
    }
    if (id === 'compact' && projects.activeSessionId && runs.statusOf(projects.activeSessionId) !== 'idle') {
      notices.notifyToast('当前会话正在执行任务，请等待完成或先停止。');
      return false;
    }
    if (projects.activeProjectId) await projects.ensureActiveSession();
    return true;
  }
}
