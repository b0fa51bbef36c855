import type { SendBlocker } from '../lib/sendBlockers';
import { Store } from './common';

// What the page points the user at: the send banner and its highlights,
// the passing notice, and which drawer is open.
export class Notices extends Store {
  sendHint: SendBlocker | null = null;
  highlightProject = false;
  highlightApiKeyProvider: string | null = null;
  toast: string | null = null;
  credentialsOpen = false;
  credentialsHintDismissed = false;
  settingsOpen = false;

  private hintTimer: ReturnType<typeof setTimeout> | null = null;
  private toastTimer: ReturnType<typeof setTimeout> | null = null;

  showSendBlocker(b: SendBlocker): void {
    this.sendHint = b;
    if (b.kind === 'no_project') {
      this.highlightProject = true;
      scrollToAddProject();
    }
    if (b.kind === 'no_api_key') {
      this.highlightApiKeyProvider = b.provider;
      this.credentialsOpen = true;
    }
    if (this.hintTimer) clearTimeout(this.hintTimer);
    this.hintTimer = setTimeout(() => this.dismissSendHint(), 4000);
    this.notify();
  }

  dismissSendHint(): void {
    if (this.hintTimer) clearTimeout(this.hintTimer);
    this.hintTimer = null;
    this.sendHint = null;
    this.highlightProject = false;
    this.highlightApiKeyProvider = null;
    this.notify();
  }

  notifyToast(text: string | null): void {
    this.toast = text;
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toastTimer = text === null ? null : setTimeout(() => this.notifyToast(null), 5000);
    this.notify();
  }

  promptAddProject(): void {
    this.highlightProject = true;
    scrollToAddProject();
    this.notify();
  }

  openCredentials(): void {
    this.credentialsOpen = true;
    this.notify();
  }

  // The keys drawer with one service's row marked.
  openCredentialsFor(provider: string): void {
    this.highlightApiKeyProvider = provider;
    this.credentialsOpen = true;
    this.notify();
  }

  closeCredentials(): void {
    this.credentialsOpen = false;
    this.notify();
  }

  dismissCredentialsHint(): void {
    this.credentialsHintDismissed = true;
    this.notify();
  }

  setSettingsOpen(open: boolean): void {
    this.settingsOpen = open;
    this.notify();
  }
}

function scrollToAddProject(): void {
  if (typeof document !== 'undefined') document.getElementById('sidebar-add-project')?.scrollIntoView?.({ block: 'nearest' });
}
