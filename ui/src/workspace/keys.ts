import { invoke } from '../ipc';
import { MODEL_SERVICES } from '../lib/catalog';
import { errorText, log, Store } from './common';

// How the backend's refusal begins when no system keychain can be reached;
// keys then live in config.toml, which the refusal names.
const KEYCHAIN_UNAVAILABLE = '系统钥匙串不可用';

// Where the backend reads a service's key from.
export type KeySource = 'keychain' | 'config_file' | 'none';

// Which services have a key, and whether web search is on.
export class Keys extends Store {
  apiKeyStatus: Record<string, boolean> = {};
  keySource: Record<string, KeySource> = {};
  tavilyHasKey = false;
  webSearchActive = false;
  // Learnt from a refused save or clear: the drawer then no longer promises
  // the keychain.
  keychainUnavailable = false;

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
    this.loadSources();
    void Promise.all([invoke<boolean>('has_api_key', { provider: 'tavily' }), invoke<boolean>('get_web_search_enabled')])
      .then(([key, on]) => {
        this.tavilyHasKey = key === true;
        this.webSearchActive = on === true;
        this.notify();
      })
      .catch((e) => log('web search state', e));
  }

  // Asked again whenever the drawer opens: a key may have been written into
  // config.toml while the program runs.
  loadSources(): void {
    for (const provider of [...MODEL_SERVICES, 'tavily']) {
      void invoke<KeySource>('get_api_key_source', { provider })
        .then((source) => {
          this.keySource = { ...this.keySource, [provider]: source };
          this.notify();
        })
        .catch((e) => log('get_api_key_source', e));
    }
  }

  // Asks the backend afresh whether a service has a key (every lookup there
  // reads the key store), so a key added outside the page counts at once.
  async recheck(provider: string): Promise<boolean> {
    try {
      const has = (await invoke<boolean>('has_api_key', { provider })) === true;
      if (has !== (this.apiKeyStatus[provider] === true)) this.handleApiKeyStatusChange(provider, has);
      if (has) this.loadSources();
      return has;
    } catch (e) {
      log('has_api_key', e);
      return false;
    }
  }

  // Stores a key (already trimmed) for a model service or Tavily; a refusal
  // is thrown for the row to show.
  async saveKey(service: string, key: string): Promise<void> {
    await this.keyCommand(() => invoke('set_api_key', { provider: service, apiKey: key }));
    await this.keyStatusChanged(service, true);
  }

  async clearKey(service: string): Promise<void> {
    await this.keyCommand(() => invoke('clear_api_key', { provider: service }));
    await this.keyStatusChanged(service, false);
  }

  private async keyCommand(run: () => Promise<unknown>): Promise<void> {
    try {
      await run();
    } catch (e) {
      if (!this.keychainUnavailable && errorText(e).startsWith(KEYCHAIN_UNAVAILABLE)) {
        this.keychainUnavailable = true;
        this.notify();
      }
      throw e;
    }
  }

  private keyStatusChanged(service: string, has: boolean): Promise<void> | void {
    this.loadSources();
    if (service === 'tavily') return this.handleTavilyKeyChange(has);
    this.handleApiKeyStatusChange(service, has);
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
