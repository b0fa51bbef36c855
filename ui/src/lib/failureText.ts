import { CarrierError } from './carrierError';
import type { TurnError } from './runState';

// What the page shows of a failure: a sentence of its own in Chinese, and
// what the system or a library said, kept as the detail.
export interface ShownFailure {
  text: string;
  detail?: string;
}

const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

// The HTTP client's (curl's) and the browser's own words for a failed
// connection, by their opening words.
const TRANSPORT: Array<[RegExp, string]> = [
  [/^(Couldn't resolve (host|proxy) name|Could not resolve (host|proxy))/i, '无法解析服务器地址，请检查网络连接、DNS 或代理设置。'],
  [/^(Couldn't connect to server|Failed to connect)/i, '无法连接到服务器，请检查网络连接或代理设置。'],
  [/^(Timeout was reached|Operation timed out)/i, '连接超时，服务器长时间没有响应。'],
  [/^(SSL|Peer certificate|Problem with the SSL CA cert)/i, '无法建立安全连接，请检查系统时间、网络或代理设置。'],
  [/^(Failure when receiving data from the peer|Failed sending data to the peer|Server returned nothing|Send failure|Recv failure)/i, '与服务器的连接意外中断，请稍后重试。'],
];

// What the desktop says when it cannot open a file.
const DESKTOP: Array<[RegExp, string]> = [
  [/^No application is registered as handling this file/i, '没有可以打开这类文件的应用程序。请先安装能打开它的程序，或在文件管理器中查看。'],
];

export function transportSentence(raw: string): string | null {
  const t = raw.trim();
  return TRANSPORT.find(([re]) => re.test(t))?.[1] ?? null;
}

function rawText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

// A rejection as the user reads it. Texts of our own (Chinese) and texts
// the page cannot place pass unchanged, unless a fallback sentence is given
// for the English ones.
export function explainFailure(e: unknown, fallback?: string): ShownFailure {
  if (e instanceof CarrierError) return { text: e.message, detail: e.detail };
  const raw = rawText(e);
  const known = transportSentence(raw) ?? DESKTOP.find(([re]) => re.test(raw.trim()))?.[1];
  if (known) return { text: known, detail: raw };
  // The keychain's sentence names the system's cause in brackets.
  const keychain = /^(系统钥匙串不可用)（([^）]*)）(.*)$/s.exec(raw);
  if (keychain && !CJK.test(keychain[2])) return { text: keychain[1] + keychain[3], detail: keychain[2] };
  if (fallback !== undefined && !CJK.test(raw)) return { text: fallback, detail: raw };
  return { text: raw };
}

// A turn that ends because the service's answer could not be read, or
// with no key to call it: the engine's own words, English, become a
// sentence and its hint; they stay in the detail.
const ENDINGS: Array<[RegExp, string, string]> = [
  [/^parse error: /, '模型服务返回了无法识别的内容，回复没有完成。', '可直接重新发送；若持续失败请切换模型'],
  [/^missing api key$/, '没有找到该模型服务的 API Key。', '请在「密钥与服务」中添加该模型的 API Key'],
];

// A failed model call reads "<title>：<what the HTTP client said>": the
// client's English words give way to a sentence, and stay in the detail;
// a title said again after the colon is said once.
export function shownTurnError(err: TurnError): TurnError {
  const ending = ENDINGS.find(([re]) => re.test(err.message.trim()));
  if (ending) return { ...err, message: ending[1], detail: err.detail ?? err.message, hint: err.hint ?? ending[2] };
  const at = err.message.indexOf('：');
  if (at < 0) return err;
  const said = err.message.slice(at + 1);
  if (said.trim() === err.message.slice(0, at).trim()) return { ...err, message: err.message.slice(0, at) };
  if (said.trim() === '' || CJK.test(said)) return err;
  const sentence =
    transportSentence(said) ??
    (err.code === 'network' ? '无法连接到模型服务。' : err.code === 'timeout' ? '模型服务长时间没有响应。' : null);
  if (!sentence) return err;
  const detail = err.detail === undefined || err.detail.includes(said) ? (err.detail ?? said) : `${said}\n\n${err.detail}`;
  return { ...err, message: err.message.slice(0, at + 1) + sentence, detail };
}

// The text of a message dialog: the sentence, then the detail on its own line.
export function dialogText(prefix: string, f: ShownFailure): string {
  return f.detail === undefined ? prefix + f.text : `${prefix}${f.text}\n\n详情：${f.detail}`;
}
