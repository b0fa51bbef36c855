// Failures of the way to the backend itself, as the page tells them.

export const UNREACHABLE_TEXT = '无法连接到 Pennorak 后台：程序可能已退出或正在重新启动。';
export const STALE_PAGE_TEXT = '本页面的访问令牌已失效（程序已重新启动）。请从程序新打印的地址重新打开页面。';

// A command that never reached the backend, or that the backend refused
// for this page's token. The message is for the user; `detail` keeps what
// the browser or the server said.
export class CarrierError extends Error {
  constructor(
    readonly reason: 'unreachable' | 'stale',
    readonly detail: string,
  ) {
    super(reason === 'stale' ? STALE_PAGE_TEXT : UNREACHABLE_TEXT);
    this.name = 'CarrierError';
  }
}
