// Applies a zoom factor to the whole page: the web view's zoom in the
// window, CSS zoom of the document in the browser.
import { carrierKind, shellCall } from '../ipc';

export const WEBVIEW_LABEL = 'main';

export async function setWebviewZoom(factor: number): Promise<void> {
  if (carrierKind() === 'window') {
    await shellCall('webview', 'set_webview_zoom', { label: WEBVIEW_LABEL, value: factor });
    return;
  }
  document.documentElement.style.setProperty('zoom', String(factor));
}
