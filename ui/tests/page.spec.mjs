// Browser test of the page against the serve carrier: a data folder seeded
// with one project and one session bound to the backend's mock model, then
// the three panels, a streamed and rendered answer, a stopped turn, a
// tool-heavy turn that ends at the step limit and an answered clarification
// card. The update check is the real one: this build cannot update, so the
// start-up check must stay quiet. The message box takes the focus on every
// change of session (a click, the palette, Ctrl+N); drawers and the palette
// take it and give it back. A pasted document of 1 MB still takes keys and
// "@", goes out with the focus kept in the message box and shows folded.
// Last, the backend goes away and comes back with
// a new token: sends are refused with the text kept, and the page says it
// must be reopened. Screenshots of each state at 1400×900 and at the 960×640
// minimum, in the light and the dark theme, go to the artifact folder.
//   node tests/page.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { STEP_MS, specArgs, check, finish, scratchData, startServer, serveUrl, stopServer, openBrowser, offerMockModel, runFailed, tearDown, pennorakCli, mockSession, pasteLongText } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/page.spec.mjs');
const SIZES = [
  { width: 1400, height: 900 },
  { width: 960, height: 640 },
];

const { scratch, dataHome, env } = scratchData('page');
const projectRoot = join(scratch, '季度报告');
mkdirSync(projectRoot);
writeFileSync(join(projectRoot, 'README.md'), '# 示例\n');
mkdirSync(artifacts, { recursive: true });

const cli = pennorakCli(binary, env);

// The clarification and the second slow turn get sessions of their own: the
// mock reads a cancelled tool result anywhere in a conversation as a
// cancelled question, so a session with a stopped turn answers the next
// slow request at once.
const project = cli('create_project', { req: { name: '季度报告', root_path: projectRoot } });
// Older than the one the project opens on.
const pasteSession = mockSession(cli, dataHome, project.id, '长文会话');
const clarifySession = mockSession(cli, dataHome, project.id, '澄清会话');
const toolSession = mockSession(cli, dataHome, project.id, '工具会话');
const darkSession = mockSession(cli, dataHome, project.id, '深色会话');
const session = mockSession(cli, dataHome, project.id, '模拟会话');

let server = startServer(binary, env);
let browser;
let page;
let pageErrors;
async function shoot(name) {
  const current = page.viewportSize();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(artifacts, `page-${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(current);
}

// Where the focus is: 'composer', the test id or aria label of the
// nearest labelled element, or the tag name.
const focusOwner = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    if (el.matches('textarea.composer-input')) return 'composer';
    const dialog = el.closest('[role="dialog"]');
    if (dialog) return `in:${dialog.getAttribute('aria-label')}`;
    return el.getAttribute('aria-label') ?? el.textContent?.trim() ?? el.tagName;
  });
async function focusSettlesOn(owner) {
  await page.waitForFunction((want) => {
    const el = document.activeElement;
    if (want === 'composer') return el?.matches('textarea.composer-input');
    return el?.closest('[role="dialog"]')?.getAttribute('aria-label') === want.slice(3) || el?.getAttribute('aria-label') === want;
  }, owner, { timeout: STEP_MS }).catch(() => {});
  return focusOwner();
}

async function sendText(text) {
  const box = page.locator('textarea.composer-input');
  await box.waitFor({ state: 'visible', timeout: STEP_MS });
  await page.waitForFunction(() => !document.querySelector('textarea.composer-input')?.readOnly, null, { timeout: STEP_MS });
  await box.fill(text);
  await box.press('Enter');
}

try {
  const url = await serveUrl(server);
  ({ browser, page, pageErrors } = await openBrowser(scratch, SIZES[0]));
  await offerMockModel(page);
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
      const activity = document.querySelector('.activity');
      if (activity && !window.__activityBg) window.__activityBg = getComputedStyle(activity).backgroundColor;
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
  const activity = await page.evaluate(() => window.__activityBg ?? '');
  check('the activity banner has its own colour', activity !== '' && activity !== 'rgba(0, 0, 0, 0)', activity);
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
  check('the message is no longer "发送中…" while the question waits', (await page.locator('article.bubble.user.pending').count()) === 0 && (await page.locator('article.bubble.user', { hasText: '请先澄清文档类型' }).count()) === 1);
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

  // The message box takes the focus on every change of session, so what
  // the user types next lands there; every session here has a history now.
  const sessionMain = (id) => page.locator(`[data-session-id="${id}"] .session-main`);
  await sessionMain(toolSession.id).click();
  check('a click on a session puts the focus in the message box', (await focusSettlesOn('composer')) === 'composer', await focusOwner());
  await page.locator('.app-header .product').click();
  await page.keyboard.press('Control+k');
  await page.getByRole('dialog', { name: '命令面板' }).waitFor({ timeout: STEP_MS });
  await page.keyboard.type('模拟会话');
  await page.keyboard.press('Enter');
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor({ timeout: STEP_MS });
  check('choosing a session in the palette puts the focus in the message box', (await focusSettlesOn('composer')) === 'composer', await focusOwner());
  await page.locator('.app-header .product').click();
  const before = await page.locator('.session-row').count();
  await page.keyboard.press('Control+n');
  await page.waitForFunction((n) => document.querySelectorAll('.session-row').length === n + 1, before, { timeout: STEP_MS });
  check('Ctrl+N puts the focus in the new session\'s message box', (await focusSettlesOn('composer')) === 'composer', await focusOwner());
  await page.keyboard.type('接着输入');
  check('what is typed next lands in the message box', (await page.locator('textarea.composer-input').inputValue()) === '接着输入');
  // The new session's model has no key: sending opens the keys drawer
  // straight in that key's field, and Escape comes back to the text.
  await page.keyboard.press('Enter');
  await page.getByTestId('keys-drawer').waitFor({ timeout: STEP_MS });
  await page.waitForFunction(() => document.activeElement?.matches('#api-key-deepseek input'), null, { timeout: STEP_MS }).catch(() => {});
  check('a missing key opens the drawer with the focus in its field', await page.evaluate(() => document.activeElement?.matches('#api-key-deepseek input') === true), await focusOwner());
  await page.keyboard.press('Escape');
  check('closing the drawer gives the focus back to the message box', (await focusSettlesOn('composer')) === 'composer', await focusOwner());
  check('the text waits there', (await page.locator('textarea.composer-input').inputValue()) === '接着输入');
  await page.locator('textarea.composer-input').fill('');

  // Drawers and the palette take the focus and give it back on Escape.
  const keysButton = page.getByRole('button', { name: '打开密钥与服务' });
  await keysButton.click();
  check('the keys drawer takes the focus', (await focusSettlesOn('in:密钥与服务')) === 'in:密钥与服务', await focusOwner());
  await page.keyboard.press('Tab');
  check('Tab stays inside the drawer', (await focusOwner()) === 'in:密钥与服务', await focusOwner());
  await page.keyboard.press('Escape');
  check('Escape gives the focus back to the drawer\'s opener', (await focusSettlesOn('打开密钥与服务')) === '打开密钥与服务', await focusOwner());
  await page.getByRole('button', { name: '打开设置' }).click();
  check('the settings drawer takes the focus', (await focusSettlesOn('in:设置')) === 'in:设置', await focusOwner());
  await page.keyboard.press('Escape');
  check('Escape gives the focus back to the settings button', (await focusSettlesOn('打开设置')) === '打开设置', await focusOwner());
  await page.locator('textarea.composer-input').focus();
  await page.keyboard.press('Control+k');
  check('the palette takes the focus', (await focusSettlesOn('in:命令面板')) === 'in:命令面板', await focusOwner());
  await page.keyboard.press('Escape');
  check('Escape gives the focus back from the palette to the message box', (await focusSettlesOn('composer')) === 'composer', await focusOwner());
  await sessionMain(session.id).click();
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor({ timeout: STEP_MS });

  // The same states in the dark theme.
  await page.getByRole('button', { name: '切换到深色模式' }).click();
  await shoot('dark-answered');
  await page.locator(`[data-session-id="${toolSession.id}"] .session-main`).click();
  await page.locator(`[data-session-id="${toolSession.id}"].active`).waitFor({ timeout: STEP_MS });
  await page.locator(`[data-session-id="${session.id}"]`).hover();
  await shoot('dark-tool-steps');
  await page.locator(`[data-session-id="${darkSession.id}"] .session-main`).click();
  await page.locator(`[data-session-id="${darkSession.id}"].active`).waitFor({ timeout: STEP_MS });
  await sendText('慢工具');
  await page.getByRole('button', { name: '停止', exact: true }).waitFor({ timeout: STEP_MS });
  await shoot('dark-running');
  // The slow turn may have ended by now.
  await page.getByRole('button', { name: '停止', exact: true }).click({ timeout: 2000 }).catch(() => {});
  await page.getByRole('button', { name: '发送', exact: true }).waitFor({ timeout: STEP_MS });
  const rowColours = await page.evaluate(() => {
    const active = document.querySelector('.session-row.active');
    return active ? getComputedStyle(active).backgroundColor : '';
  });
  check('the active session row has its own colour', rowColours !== '' && rowColours !== 'rgba(0, 0, 0, 0)', rowColours);
  await page.getByRole('button', { name: '切换到浅色模式' }).click();
  check('no script errors on the page', pageErrors.length === 0, pageErrors.join('; '));

  // A pasted document of 1 MB: typing after it still edits and still finds
  // an "@" being typed; the message box keeps the focus while the message
  // goes out; the message shows folded (also when the session is opened
  // again) and unfolds whole on request.
  await sessionMain(pasteSession.id).click();
  await page.locator(`[data-session-id="${pasteSession.id}"].active`).waitFor({ timeout: STEP_MS });
  const composerBox = page.locator('textarea.composer-input');
  await composerBox.focus();
  const pastedLength = await pasteLongText(page, 1_000_000);
  const holdsPasted = () => composerBox.evaluate((el) => el.value === window.__pasted);
  check('the paste lands in the message box', await holdsPasted(), `${pastedLength} characters`);
  await page.keyboard.type('结尾@');
  await page.getByTestId('mention-popup').waitFor({ timeout: STEP_MS }).catch(() => {});
  check('after a 1 MB paste an "@" typed at its end opens the file list', await page.getByTestId('mention-popup').isVisible());
  await page.keyboard.press('Escape');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  check('keys after the paste edit the text', await holdsPasted());
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('textarea.composer-input')?.readOnly, null, { timeout: STEP_MS }).catch(() => {});
  check('the message box keeps the focus while the message goes out', await composerBox.evaluate((el) => el === document.activeElement && el.readOnly));
  const sentBubble = page.locator('article.bubble.user').last();
  await sentBubble.locator('.fold-toggle').waitFor({ timeout: STEP_MS });
  const drawnLength = await sentBubble.evaluate((el) => el.textContent.length);
  check('the long message shows folded', drawnLength < 10_000, `${drawnLength} characters drawn`);
  await page.getByRole('button', { name: '发送', exact: true }).waitFor({ timeout: STEP_MS });
  check('after the answer the message box still has the focus', await composerBox.evaluate((el) => el === document.activeElement));
  await sessionMain(session.id).click();
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor({ timeout: STEP_MS });
  await sessionMain(pasteSession.id).click();
  await page.locator(`[data-session-id="${pasteSession.id}"].active`).waitFor({ timeout: STEP_MS });
  // It opens at the (echoed, as long) answer, which is never folded; the
  // message is above.
  await page.locator('article.bubble.assistant').last().waitFor({ timeout: STEP_MS });
  check('the long answer is not folded', (await page.locator('article.bubble.assistant .fold-toggle').count()) === 0);
  const messages = page.locator('[data-testid="messages"]');
  await messages.evaluate((el) => el.scrollTo({ top: 0 }));
  // The rows above the last screen come a task after it: the first row is
  // the message once it is drawn there.
  await page.waitForFunction(
    () => document.querySelector('.message-row[data-mid]')?.querySelector('article.bubble.user'),
    null,
    { timeout: STEP_MS },
  );
  const userMid = await page.locator('.message-row[data-mid]').first().evaluate((r) => r.dataset.mid);
  const rowsOf = page.locator(`.message-row[data-mid="${userMid}"]`);
  const toggle = rowsOf.locator('.fold-toggle');
  await toggle.waitFor({ timeout: STEP_MS });
  check('opened again, it is still folded', /展开全文/.test(await toggle.textContent()));
  await toggle.click();
  await rowsOf.first().getByRole('button', { name: '收起' }).waitFor({ timeout: STEP_MS });
  const whole = await rowsOf.evaluateAll((rows) => {
    const text = rows.map((r) => r.textContent).join('').replace(/\s/g, '');
    return { same: text.includes(window.__pasted.replace(/\s/g, '')), length: text.length, rows: rows.length };
  });
  check('unfolded, the whole message is there, in pieces', whole.same && whole.rows > 1, JSON.stringify(whole));
  check('unfolded, it draws as Markdown', (await rowsOf.first().locator('.md').count()) === 1);
  // It stays unfolded when its rows are far from the view and come back.
  await messages.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
  const left = await page
    .waitForFunction((mid) => document.querySelector(`.message-row[data-mid="${mid}"]`)?.classList.contains('far'), userMid, { timeout: STEP_MS })
    .then(() => true, () => false);
  await messages.evaluate((el) => el.scrollTo({ top: 0 }));
  await rowsOf.first().locator('.md').waitFor({ timeout: STEP_MS }).catch(() => {});
  check('scrolled far and back, it is still unfolded', left && (await rowsOf.first().getByRole('button', { name: '收起' }).count()) === 1, `drawn far from the view: ${left}`);
  await rowsOf.first().locator('.fold-toggle').click();
  await rowsOf.locator('.fold-toggle', { hasText: '展开全文' }).waitFor({ timeout: STEP_MS }).catch(() => {});
  check('it folds again', (await rowsOf.count()) === 1 && /展开全文/.test(await toggle.textContent()));
  await shoot('long-paste');

  // The backend goes away: a send is refused, in Chinese, and keeps its text.
  const port = new URL(url).port;
  await stopServer(server);
  await page.getByText('与后台的连接已断开，正在重新连接').waitFor({ timeout: STEP_MS });
  const box = page.locator('textarea.composer-input');
  await box.fill('断线时写的话');
  check('Send is disabled while the backend is unreachable', await page.getByRole('button', { name: '发送', exact: true }).isDisabled());
  await box.press('Enter');
  const refusal = page.getByText('与后台的连接已断开，消息未发送');
  await refusal.waitFor({ timeout: STEP_MS }).catch(() => {});
  check('a send while disconnected is refused in Chinese', await refusal.isVisible());
  check('the typed text stays in the message box', (await box.inputValue()) === '断线时写的话');
  check('nothing stays "发送中…"', (await page.locator('article.bubble.user.pending').count()) === 0);
  check('no browser text reaches the page', !(await page.locator('body').innerText()).includes('Failed to fetch'));
  await shoot('disconnected');

  // It comes back on the same port with a new token: this page must be
  // opened again from the new address, and the banner says so.
  server = startServer(binary, env, port);
  const newUrl = await serveUrl(server, 'the new serve URL');
  check('the restarted backend has a new token', new URL(newUrl).searchParams.get('token') !== new URL(url).searchParams.get('token'));
  const stale = page.getByText('本页面的访问令牌已失效');
  await stale.first().waitFor({ timeout: STEP_MS }).catch(() => {});
  check('the page says it must be reopened from the new address', await stale.first().isVisible());
  check('the reconnecting banner is gone', (await page.getByText('正在重新连接').count()) === 0);
  await box.press('Enter');
  await page.getByText('消息未发送：本页面已失效').waitFor({ timeout: STEP_MS }).catch(() => {});
  check('a send on the stale page is refused and keeps the text', (await page.getByText('消息未发送：本页面已失效').count()) === 1 && (await box.inputValue()) === '断线时写的话');
  check('no "forbidden" reaches the page', !(await page.locator('body').innerText()).includes('forbidden'));
  await shoot('stale-page');
  // The start-up check ran long ago (3 s after load) against no server.
  check('no dialog from the start-up update check', (await page.locator('[data-testid^="shell-"] [role="dialog"]').count()) === 0 && !(await page.locator('body').innerText()).includes('更新失败'));
} catch (e) {
  await runFailed(e, page, join(artifacts, 'page-failure.png'));
} finally {
  await tearDown(browser, server, scratch);
}

finish();
