// What the browser tests share: their arguments, the TAP-like report, time
// limits on each step, a scratch data folder, starting and stopping
// `pennorak --serve` and the browser, and the seeding of a data folder
// through `pennorak invoke`.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// The benches outside ui/ reach the browser driver through this module.
export { chromium };

export const CHROMIUM = process.env.PENNORAK_CHROMIUM ?? '/usr/bin/chromium';
// Limits on steps only guard against a hang, so they are generous: a
// loaded machine may start a browser or the program very slowly.
export const STEP_MS = Number(process.env.PENNORAK_TEST_STEP_MS) || 120_000;

export function specArgs(script) {
  const [binary, artifacts] = process.argv.slice(2);
  if (!binary || !artifacts) {
    console.error(`usage: node ${script} PENNORAK_BINARY ARTIFACT_DIR`);
    process.exit(2);
  }
  return { binary, artifacts };
}

let passed = 0;
let failed = 0;
let skipped = 0;
export function check(name, ok, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok - ${name}`);
  } else {
    failed += 1;
    console.log(`not ok - ${name}${detail ? `: ${detail}` : ''}`);
  }
}
export function skip(name, why) {
  skipped += 1;
  console.log(`ok - ${name} # SKIP ${why}`);
}
// Prints the totals and ends the process with the verdict.
export function finish() {
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
  process.exit(failed === 0 ? 0 : 1);
}

export function withTimeout(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), STEP_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// A scratch folder holding an empty data folder, and the environment that
// runs pennorak on that data folder.
export function scratchData(name) {
  const scratch = mkdtempSync(join(tmpdir(), `pennorak-${name}-`));
  const dataHome = join(scratch, 'data');
  mkdirSync(dataHome);
  const env = { ...process.env, XDG_DATA_HOME: dataHome, ASAN_OPTIONS: 'detect_leaks=0' };
  return { scratch, dataHome, env };
}

// `pennorak --serve` on the environment; port '0' takes a free one.
export function startServer(binary, env, port = '0') {
  return spawn(binary, ['--serve', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
}

// The serve carrier prints its one URL as its first line.
export function firstLine(child) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`pennorak exited with ${code} before printing a URL`)));
  });
}

export async function serveUrl(server, what = 'the serve URL') {
  return (await withTimeout(firstLine(server), what)).trim();
}

// Headless Chromium on a profile in the scratch folder, with one page that
// waits at most a step and collects the script errors it throws. With
// scrollBars, scroll bars show as in a user's browser (headless hides them).
export async function openBrowser(scratch, viewport, { scrollBars = false } = {}) {
  const browser = await chromium.launchPersistentContext(join(scratch, 'profile'), {
    executablePath: CHROMIUM,
    viewport,
    locale: 'zh-CN',
    ignoreDefaultArgs: scrollBars ? ['--hide-scrollbars'] : [],
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(STEP_MS);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    return { browser, page, pageErrors };
  } catch (e) {
    await browser.close().catch(() => {});
    throw e;
  }
}

// A run that threw is one failed check, with a screenshot of where it was.
export async function runFailed(e, page, screenshot) {
  check('the browser run finished', false, String(e));
  if (page) await page.screenshot({ path: screenshot }).catch(() => {});
}

// The browser, the server and the scratch folder go however the run ended.
export async function tearDown(browser, server, scratch) {
  if (browser) await browser.close().catch(() => {});
  await stopServer(server);
  rmSync(scratch, { recursive: true, force: true });
}

// SIGTERM, then SIGKILL after 5 s.
export function stopServer(server) {
  server.kill('SIGTERM');
  return new Promise((resolve) => {
    if (server.exitCode !== null) return resolve();
    const t = setTimeout(() => {
      server.kill('SIGKILL');
      resolve();
    }, 5000);
    server.once('exit', () => {
      clearTimeout(t);
      resolve();
    });
  });
}

// `pennorak invoke NAME ARGS` on the given environment, answer parsed.
export function pennorakCli(binary, env) {
  return (name, args) =>
    JSON.parse(execFileSync(binary, ['invoke', name, JSON.stringify(args)], { env, encoding: 'utf8' }));
}

// A session of the project on a listed model, thinking on.
export function newSession(cli, projectId, title) {
  return cli('create_session', {
    req: { project_id: projectId, title, model: 'deepseek-flash', thinking_enabled: true, thinking_effort: 'high' },
  });
}

// The catalogue keeps the mock model away from the page, so a session is
// bound to it in the store directly.
export function bindMockModel(dataHome, sessionId) {
  execFileSync('sqlite3', [
    join(dataHome, 'com.zentrova.pennorak', 'pennorak.db'),
    `UPDATE sessions SET model = 'mock' WHERE id = '${sessionId}'`,
  ]);
}

export function mockSession(cli, dataHome, projectId, title) {
  const s = newSession(cli, projectId, title);
  bindMockModel(dataHome, s.id);
  return s;
}

// The page only sends with a model it can look up and a key for its
// service; tests show it the mock as one more listed model.
export const MOCK_ENTRY = {
  id: 'mock',
  label: 'Mock',
  provider: 'zhipu',
  api_model: 'mock',
  supports_vision: false,
  supports_effort: false,
  selectable: false,
  availability: 'available',
  supports_thinking_toggle: false,
  thinking_efforts: [],
  default_thinking_enabled: true,
  default_thinking_effort: 'high',
  max_context: 100000,
};

// Shows the page the mock as a listed model and, unless a real keychain
// answers, a key for its service.
export async function offerMockModel(page, { fakeKey = true } = {}) {
  await page.route('**/ipc/list_models?**', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: [...(await response.json()), MOCK_ENTRY] });
  });
  if (!fakeKey) return;
  await page.route('**/ipc/has_api_key?**', async (route) => {
    if (route.request().postDataJSON()?.provider === 'zhipu') await route.fulfill({ status: 200, contentType: 'application/json', body: 'true' });
    else await route.fallback();
  });
}

// Stored messages as the backend writes them, user questions from `text`
// and answers like a model's: headings, lists, a table, code and a formula, so
// each bubble costs what a real one does to draw.
const answer = (n) =>
  [
    `## 第 ${n} 份报告的要点`,
    `第 ${n} 份报告共三部分，下面逐条整理。**收入**同比增长 ${n % 17}%，*成本*基本持平。`,
    '- 第一部分：市场概况\n- 第二部分：财务数据\n  - 收入\n  - 成本\n- 第三部分：风险提示',
    '| 指标 | 本期 | 上期 |\n|---|---|---|\n| 收入 | 120 | 100 |\n| 成本 | 80 | 79 |',
    '```python\nimport pandas as pd\n\ndf = pd.read_excel("报告.xlsx")\nprint(df.describe())\n```',
    `用 \`df.describe()\` 看分布；增长率按 $g = \\frac{R_t - R_{t-1}}{R_{t-1}}$ 计算，本期 $g = ${(n % 17) / 100}$。`,
  ].join('\n\n');
const quote = (t) => `'${t.replaceAll("'", "''")}'`;
export function seedMessages(dataHome, sessionId, count, text) {
  const messages = [];
  for (let i = 0; i < count; i += 1) {
    const user = i % 2 === 0;
    const n = Math.floor(i / 2) + 1;
    messages.push(user ? { role: 'user', content: text(n) } : { role: 'assistant', content: answer(n), reasoning: `先读第 ${n} 份报告。` });
  }
  seedRows(dataHome, sessionId, messages);
}

// Stored messages {role, content, reasoning?, attachments?, toolCallId?,
// toolCalls?} as given, with ids "<session>-m<index>"; attachments are
// [{path, mime}], toolCalls [{id, name, args, result}] made by that message.
export function seedRows(dataHome, sessionId, messages) {
  const at = (i) => new Date(Date.UTC(2026, 0, 1, 8, 0, i)).toISOString().replace('.000Z', 'Z');
  const orNull = (t) => (t ? quote(t) : 'NULL');
  const rows = messages.map(({ role, content, reasoning, attachments, toolCallId }, i) => {
    const files = attachments ? JSON.stringify(attachments) : null;
    return `(${quote(`${sessionId}-m${i}`)}, ${quote(sessionId)}, ${quote(role)}, ${quote(content)}, ${orNull(reasoning)}, ${orNull(toolCallId)}, ${orNull(files)}, ${i + 1}, ${quote(at(i))})`;
  });
  const calls = messages.flatMap(({ toolCalls }, i) =>
    (toolCalls ?? []).map(({ id, name, args, result }) => `(${quote(id)}, ${quote(`${sessionId}-m${i}`)}, ${quote(name)}, ${quote(JSON.stringify(args))}, ${quote(JSON.stringify(result))}, 'done', 120, ${quote(at(i))})`),
  );
  const callSql = calls.length ? `INSERT INTO tool_calls (id, message_id, name, args_json, result_json, status, duration_ms, created_at) VALUES ${calls.join(',\n')};` : '';
  const sql = `BEGIN; INSERT INTO messages (id, session_id, role, content, reasoning_content, tool_call_id, attachments_json, seq, created_at) VALUES ${rows.join(',\n')}; ${callSql} UPDATE sessions SET updated_at = ${quote(new Date().toISOString())} WHERE id = ${quote(sessionId)}; COMMIT;`;
  execFileSync('sqlite3', [join(dataHome, 'com.zentrova.pennorak', 'pennorak.db')], { input: sql });
}

// A document of about `size` characters pasted into the focused element
// through the clipboard, as a user pastes (built in the page: the
// browser's typed-text input takes long texts slowly and drops the page on
// a megabyte); kept as window.__pasted to compare against.
export async function pasteLongText(page, size) {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  const length = await page.evaluate(async (n) => {
    let text = '';
    for (let i = 1; text.length < n; i += 1) text += `第${i}行：这一行是粘贴进来的长文档的一部分，用来检验很长的消息。\n`;
    window.__pasted = text.trimEnd();
    await navigator.clipboard.writeText(window.__pasted);
    return window.__pasted.length;
  }, size);
  await page.keyboard.press('Control+V');
  return length;
}

// Frames from now on, read by stopFrames: the gaps between them and how
// many showed no message across the middle of the conversation (a blank
// view), with the most elements the page held meanwhile.
export const startFrames = (page) =>
  page.evaluate(() => {
    const w = { gaps: [], blank: 0, most: 0, last: performance.now() };
    window.__frameWatch = w;
    const tick = (t) => {
      w.gaps.push(t - w.last);
      w.last = t;
      const list = document.querySelector('[data-testid="messages"]');
      const box = list?.getBoundingClientRect();
      const hit = box && document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (!hit?.closest('.message-row')) w.blank += 1;
      w.most = Math.max(w.most, document.getElementsByTagName('*').length);
      w.id = requestAnimationFrame(tick);
    };
    w.id = requestAnimationFrame(tick);
  });
export const stopFrames = (page) =>
  page.evaluate(() => {
    const w = window.__frameWatch;
    cancelAnimationFrame(w.id);
    const gaps = w.gaps.slice(1).sort((a, b) => a - b);
    const p95 = gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.95))] : 0;
    return { frames: gaps.length, p95, blank: w.blank, most: w.most };
  });

// Waits until the conversation has come to rest: its scroll position,
// height and rows drawn in full the same over several frames in a row.
export const viewAtRest = (page) =>
  page.evaluate(
    () =>
      new Promise((done) => {
        let last = '';
        let same = 0;
        const tick = () => {
          const el = document.querySelector('[data-testid="messages"]');
          const now = el ? `${el.scrollTop}|${el.scrollHeight}|${el.querySelectorAll('.message-row:not(.far)').length}` : '';
          same = now === last ? same + 1 : 0;
          last = now;
          if (same >= 5) done();
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
  );

// Drags the conversation's scroll bar thumb, as a user does with the mouse,
// from where it stands to past the top ('top') or the bottom ('bottom') of
// its track in `steps` moves; answers scrollTop and the distance from the
// end once the view has settled. Needs a browser that shows scroll bars.
export async function dragThumb(page, to, steps = 40) {
  const list = page.locator('[data-testid="messages"]');
  const at = await list.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const bar = el.offsetWidth - el.clientWidth - (parseFloat(getComputedStyle(el).borderRightWidth) || 0);
    // The track lies between two arrow buttons as long as the bar is wide;
    // the thumb is at least as long as that (a shorter guess still hits it).
    const track = el.clientHeight - 2 * bar;
    const thumb = Math.max(bar, (track * el.clientHeight) / el.scrollHeight);
    const y = box.top + bar + ((track - thumb) * el.scrollTop) / Math.max(1, el.scrollHeight - el.clientHeight) + thumb / 2;
    return { x: box.right - bar / 2, y, top: box.top, bottom: box.bottom, bar };
  });
  if (at.bar <= 0) throw new Error('the conversation shows no scroll bar');
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  const end = to === 'top' ? at.top - 60 : at.bottom + 60;
  for (let i = 1; i <= steps; i += 1) {
    await page.mouse.move(at.x, at.y + ((end - at.y) * i) / steps);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  }
  await page.mouse.up();
  await viewAtRest(page);
  return list.evaluate((el) => ({ top: Math.round(el.scrollTop), fromEnd: Math.round(el.scrollHeight - el.scrollTop - el.clientHeight), height: el.scrollHeight }));
}
