import { invoke } from '../ipc';
import { MODEL_SERVICES } from '../lib/catalog';
import { log, Store } from './common';

// Which services have a key, and whether web search is on.
export class Keys extends Store {
  apiKeyStatus: Record<string, boolean> = {};
  tavilyHasKey = false;
  webSearchActive = false;

  get anyModelKey(): boolean {
    return MODEL_SERVICES.some((s) => this.apiKeyStatus[s] === true);
  }

  get hasDeepseekKey(): boolean {
    return this.apiKeyStatus.deepseek === true;
  }

  load(): void {
    for (const provider of MODEL_SERVICES) {
      void invoke<boolean>('has_api_key', { provider })
        .then((has) => {
          this.apiKeyStatus = { ...this.apiKeyStatus, [provider]: has === true };
          this.notify();
        })
        .catch((e) => log('has_api_key', e));
    }
    void Promise.all([invoke<boolean>('has_api_key', { provider: 'tavily' }), invoke<boolean>('get_web_search_enabled')])
      .then(([key, on]) => {
        this.tavilyHasKey = key === true;
        this.webSearchActive = on === true;
        this.notify();
      })
      .catch((e) => log('web search state', e));
  }

  handleApiKeyStatusChange(provider: string, has: boolean): void {
    this.apiKeyStatus = { ...this.apiKeyStatus, [provider]: has };
    const hint = this.page.notices.sendHint;
    if (has && hint?.kind === 'no_api_key' && hint.provider === provider) this.page.notices.dismissSendHint();
    this.notify();
  }

  async handleTavilyKeyChange(has: boolean): Promise<void> {
    this.tavilyHasKey = has;
    this.notify();
    try {
      this.webSearchActive = (await invoke<boolean>('get_web_search_enabled')) === true;
    } catch (e) {
      log('get_web_search_enabled', e);
      this.webSearchActive = has;
    }
    this.notify();
  }

  async enableWebSearch(): Promise<void> {
    try {
      const [key] = await Promise.all([
        invoke<boolean>('has_api_key', { provider: 'tavily' }),
        invoke<boolean>('get_web_search_enabled'),
      ]);
      this.tavilyHasKey = key === true;
      if (!this.tavilyHasKey) {
        this.page.notices.openCredentialsFor('tavily');
        return;
      }
      await invoke('set_web_search_enabled', { enabled: true });
      this.webSearchActive = true;
      this.notify();
    } catch (e) {
      log('web search', e);
    }
  }

  async disableWebSearch(): Promise<void> {
    try {
      await invoke('set_web_search_enabled', { enabled: false });
      this.webSearchActive = false;
      this.notify();
    } catch (e) {
      log('web search', e);
    }
  }
}
