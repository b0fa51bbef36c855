// Browser test of the page against the serve carrier: a data folder seeded
// with one project and one session bound to the backend's mock model, then
// the three panels, a streamed and rendered answer, a stopped turn, a
// tool-heavy turn that ends at the step limit and an answered clarification
// card. The update check is the real one: this build cannot update, so the
// start-up check must stay quiet. Screenshots of each state at 1400×900 and
// at the 960×640 minimum go to the artifact folder.
//   node tests/page.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, STEP_MS, specArgs, check, finish, withTimeout, firstLine, stopServer, pennorakCli, bindMockModel, MOCK_ENTRY } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/page.spec.mjs');
const SIZES = [
  { width: 1400, height: 900 },
  { width: 960, height: 640 },
];


const scratch = mkdtempSync(join(tmpdir(), 'pennorak-page-'));
const dataHome = join(scratch, 'data');
const projectRoot = join(scratch, '季度报告');
mkdirSync(dataHome);
mkdirSync(projectRoot);
writeFileSync(join(projectRoot, 'README.md'), '# 示例\n');
mkdirSync(artifacts, { recursive: true });
const env = { ...process.env, XDG_DATA_HOME: dataHome, ASAN_OPTIONS: 'detect_leaks=0' };

const cli = pennorakCli(binary, env);

// The catalogue keeps the mock model away from the page, so the sessions are
// bound to it in the store directly. The clarification gets a session of its
// own: the mock reads a cancelled tool result anywhere in a conversation as a
// cancelled question.
function mockSession(title) {
  const s = cli('create_session', {
    req: { project_id: project.id, title, model: 'deepseek-flash', thinking_enabled: true, thinking_effort: 'high' },
  });
  bindMockModel(dataHome, s.id);
  return s;
}
const project = cli('create_project', { req: { name: '季度报告', root_path: projectRoot } });
const clarifySession = mockSession('澄清会话');
const toolSession = mockSession('工具会话');
const session = mockSession('模拟会话');



const server = spawn(binary, ['--serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
let browser;
let page;
async function shoot(name) {
  const current = page.viewportSize();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(artifacts, `page-${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(current);
}

async function sendText(text) {
  const box = page.locator('textarea.composer-input');
  await box.waitFor({ state: 'visible', timeout: STEP_MS });
  await page.waitForFunction(() => !document.querySelector('textarea.composer-input')?.disabled, null, { timeout: STEP_MS });
  await box.fill(text);
  await box.press('Enter');
}

try {
  const url = (await withTimeout(firstLine(server), 'the serve URL')).trim();
  browser = await chromium.launchPersistentContext(join(scratch, 'profile'), {
    executablePath: CHROMIUM,
    viewport: SIZES[0],
    locale: 'zh-CN',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(STEP_MS);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.route('**/ipc/list_models?**', async (route) => {
    const response = await route.fetch();
    const models = await response.json();
    await route.fulfill({ response, json: [...models, MOCK_ENTRY] });
  });
  await page.route('**/ipc/has_api_key?**', async (route) => {
    if (route.request().postDataJSON()?.provider === 'zhipu') await route.fulfill({ status: 200, contentType: 'application/json', body: 'true' });
    else await route.fallback();
  });
  await page.goto(url);

  // Three panels, the project in the sidebar, no project chosen yet.
  await page.locator('nav.sidebar').waitFor({ timeout: STEP_MS });
  const panels = await page.evaluate(() =>
    ['sidebar', 'chat', 'right'].map((id) => {
      const el = document.querySelector(`[data-panel][id="${id}"], [data-panel-id="${id}"], #${id}`);
      const r = el?.getBoundingClientRect();
      return r ? Math.round(r.width) : 0;
    }),
  );
  check('three side-by-side panels at 20/60/20', panels.every((w) => w > 0) && panels[1] > panels[0] * 2, JSON.stringify(panels));
  check('the no-project greeting shows', await page.getByText('请选择或添加项目目录，开始处理文档').isVisible());
  await page.getByRole('button', { name: /季度报告/ }).first().click();
  await page.locator(`[data-session-id="${session.id}"]`).waitFor({ timeout: STEP_MS });
  check('the session of the project is listed and active', (await page.locator('.session-row.active').count()) === 1);
  await shoot('three-panels');

  // Streamed text: record whether the streaming bubble was ever drawn.
  await page.evaluate(() => {
    window.__sawStreaming = false;
    window.__sawStopping = false;
    new MutationObserver(() => {
      if (document.querySelector('[data-testid="streaming-bubble"]')) window.__sawStreaming = true;
      if ([...document.querySelectorAll('button.stop')].some((b) => b.textContent === '停止中…' && b.disabled)) window.__sawStopping = true;
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await sendText('请看公式 $E=mc^2$ 和代码\n\n```python\nprint("你好")\n```\n\n谢谢');
  const answer = page.locator('article.bubble.assistant:not(.streaming)').last();
  await answer.waitFor({ timeout: STEP_MS });
  await page.waitForFunction(() => !document.querySelector('[data-testid="streaming-bubble"]'), null, { timeout: STEP_MS });
  check('the user message is shown', (await page.locator('article.bubble.user').count()) >= 1);
  check('the answer renders the formula with KaTeX', (await answer.locator('.katex').count()) > 0);
  check('the answer highlights the code', (await answer.locator('pre code.hljs, pre code [class^="hljs-"]').count()) > 0);
  check('the answer keeps its reasoning collapsed', (await answer.locator('details.reasoning:not([open])').count()) === 1);
  await shoot('answered');

  // Stop a long turn with its stop button.
  await sendText('慢工具');
  const stopButton = page.getByRole('button', { name: '停止', exact: true });
  await stopButton.waitFor({ timeout: STEP_MS });
  await shoot('running');
  // The slow turn streams its text piece by piece (an instant answer may
  // arrive within one frame and never need the streaming bubble).
  await page.locator('[data-testid="streaming-bubble"]').waitFor({ timeout: STEP_MS }).catch(() => {});
  check('the answer streamed into the chat', await page.evaluate(() => window.__sawStreaming === true));
  await stopButton.click();
  await page.getByRole('button', { name: '发送', exact: true }).waitFor({ timeout: STEP_MS });
  check('the stop button turned into a disabled "停止中…"', await page.evaluate(() => window.__sawStopping === true));
  check('the stopped session is idle again', (await page.locator('.session-row.active .session-status').innerText()).includes('执行中') === false);
  check('no error panel after a stop', (await page.locator('.error-panel').count()) === 0);
  await shoot('stopped');

  // 64 tool steps in a burst, ending with the step-limit error: nothing
  // may stay "sending" or "running" once the turn is over.
  await page.locator(`[data-session-id="${toolSession.id}"] .session-main`).click();
  await page.locator(`[data-session-id="${toolSession.id}"].active`).waitFor({ timeout: STEP_MS });
  await sendText('列出目录');
  await page.locator('.error-panel').waitFor({ timeout: STEP_MS });
  await page.waitForFunction(() => !document.querySelector('article.bubble.user.pending'), null, { timeout: STEP_MS }).catch(() => {});
  check('the sent message is no longer "发送中…" after the step limit', (await page.locator('article.bubble.user.pending').count()) === 0);
  await page.getByRole('tab', { name: '工具调用链' }).click();
  const statuses = await page.locator('.tool-card').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-status')));
  check('every tool card of the turn is finished', statuses.length === 64 && statuses.every((x) => x === 'done'), JSON.stringify(statuses.filter((x) => x !== 'done')) + ` of ${statuses.length}`);
  check('the step-limit error is shown', (await page.locator('.error-panel').innerText()).length > 0);
  await shoot('tool-steps');

  // A clarification card: shown, answered, and (with its backend) resumed.
  await page.locator(`[data-session-id="${clarifySession.id}"] .session-main`).click();
  await page.locator(`[data-session-id="${clarifySession.id}"].active`).waitFor({ timeout: STEP_MS });
  await sendText('请先澄清文档类型');
  const card = page.locator('[data-testid="clarify-card"]');
  await card.waitFor({ timeout: STEP_MS });
  check('the card shows the question', (await card.innerText()).includes('你想创建哪类文档？'));
  const submit = card.getByRole('button', { name: '提交回答' });
  check('an empty answer cannot be submitted', await submit.isDisabled());
  check('the composer waits for the answer', (await page.locator('textarea.composer-input').getAttribute('placeholder')) === '请先回答上方澄清问题');
  await card.getByRole('button', { name: 'Word 文档' }).click();
  await shoot('clarify');
  await submit.click();
  const resumed = page.getByText('Mock 回复：已收到澄清答案，继续完成任务。');
  await resumed.waitFor({ timeout: STEP_MS }).catch(() => {});
  check('the answered card resumes the turn', await resumed.isVisible());
  const history = page.locator('.clarify-card.history');
  await history.waitFor({ timeout: STEP_MS }).catch(() => {});
  check('the answered question stays in the history', (await history.count()) >= 1);
  await shoot('clarify-answered');
  check('no script errors on the page', pageErrors.length === 0, pageErrors.join('; '));
  // The start-up check ran long ago (3 s after load) against no server.
  check('no dialog from the start-up update check', (await page.locator('[data-testid^="shell-"] [role="dialog"]').count()) === 0 && !(await page.locator('body').innerText()).includes('更新失败'));
} catch (e) {
  check('the browser run finished', false, String(e));
  if (page) await page.screenshot({ path: join(artifacts, 'page-failure.png') }).catch(() => {});
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopServer(server);
  rmSync(scratch, { recursive: true, force: true });
}

finish();
