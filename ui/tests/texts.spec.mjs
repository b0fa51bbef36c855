// Browser test of what the page says, at the 960×640 minimum: every text a
// user reads (words, placeholders, tooltips, labels) is Chinese, or one of
// the names and terms the page keeps as they are; a failed turn reads in
// Chinese with the service's words once; a short project name shows whole;
// the header's tooltips are gone while a drawer covers them; and PageUp and
// PageDown in an empty message box page the conversation.
//   node tests/texts.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { STEP_MS, specArgs, check, finish, scratchData, startServer, serveUrl, openBrowser, offerMockModel, runFailed, tearDown, pennorakCli, mockSession, seedMessages } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/texts.spec.mjs');
const { scratch, dataHome, env } = scratchData('texts');
const projectRoot = join(scratch, '季度资料');
mkdirSync(projectRoot);
writeFileSync(join(projectRoot, 'README.md'), '# 示例\n');
mkdirSync(artifacts, { recursive: true });

const cli = pennorakCli(binary, env);
const project = cli('create_project', { req: { name: '季度资料', root_path: projectRoot } });
const session = mockSession(cli, dataHome, project.id, '长会话');
seedMessages(dataHome, session.id, 40, (n) => `请整理第 ${n} 份报告`);

// Texts without a Chinese character that the page shows as they are: the
// product, the services and models by their names, the thinking efforts by
// theirs, and the terms the page's own words use.
const KEPT = new Set([
  'Pennorak', 'Provider', 'LLM', 'API Key', 'Tavily', 'DeepSeek', 'MiMo', 'Kimi', 'Google Gemini', 'Mock',
  'low', 'medium', 'high', 'max', 'Word', 'Excel', 'PPT', 'PDF', 'HTML', 'Markdown', 'README.md', '@', '/', '+',
]);
const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;
// Longest first, so "Google Gemini" goes before "Gemini" could.
const names = [...KEPT, ...cli('list_models', {}).map((m) => m.label)].sort((a, b) => b.length - a.length);
// A text is Chinese when it holds a Chinese character; else what is left
// once the kept names and the keys (Ctrl+K) are taken out holds no word.
const kept = (t) => {
  if (CJK.test(t)) return true;
  let rest = t.replace(/\b(Ctrl|Shift|Alt|Meta)\+\S+/g, ' ');
  for (const n of names) rest = rest.split(n).join(' ');
  return !/[A-Za-z]{2,}/.test(rest);
};

// What the page shows outside the conversation's messages (the user's
// and the model's words): text, placeholders, tooltips and labels of
// everything visible.
const shownTexts = () =>
  page.evaluate(() => {
    const out = new Set();
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const mine = (el) => !el.closest('.message-row, [data-testid="file-tree"], .project-name, .session-title, pre, code');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const t = n.textContent.trim();
      if (t && visible(n.parentElement) && mine(n.parentElement)) out.add(t);
    }
    const named = ['placeholder', 'title', 'aria-label', 'data-tip'];
    for (const el of document.body.querySelectorAll(named.map((a) => `[${a}]`).join(', '))) {
      if (!visible(el) || !mine(el)) continue;
      for (const a of named) if (el.getAttribute(a)) out.add(el.getAttribute(a).trim());
    }
    return [...out];
  });
const foreign = async () => (await shownTexts()).filter((t) => !kept(t));

const server = startServer(binary, env);
let browser;
let page;
let pageErrors;
const shoot = (name) => page.screenshot({ path: join(artifacts, `texts-${name}.png`) });
const composer = () => page.locator('textarea.composer-input');
const list = () => page.getByTestId('messages');
const scrollTop = () => list().evaluate((el) => Math.round(el.scrollTop));

try {
  const url = await serveUrl(server);
  ({ browser, page, pageErrors } = await openBrowser(scratch, { width: 960, height: 640 }));
  await offerMockModel(page);
  await page.route('**/shell/updater/check?**', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
  await page.goto(url);
  await page.locator('nav.sidebar').waitFor({ timeout: STEP_MS });
  await page.getByRole('button', { name: /季度资料/ }).first().click();
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor({ timeout: STEP_MS });
  await page.getByText('第 20 份报告共三部分').waitFor({ timeout: STEP_MS });

  const name = await page.locator('.project-name').first().evaluate((el) => [el.textContent, el.scrollWidth, el.clientWidth]);
  check('a short project name shows whole at 960×640', name[0] === '季度资料' && name[1] <= name[2], JSON.stringify(name));
  await page.getByRole('button', { name: /季度资料/ }).first().hover();
  const hovered = await page.locator('.project-name').first().evaluate((el) => [el.scrollWidth, el.clientWidth]);
  check('and whole with its buttons shown', hovered[0] <= hovered[1], JSON.stringify(hovered));

  const open = {};
  open.page = await foreign();
  await shoot('page');

  await page.locator('#composer-model-trigger').click();
  await page.getByRole('dialog', { name: '模型' }).waitFor({ timeout: STEP_MS });
  open.models = await foreign();
  await shoot('models');
  await page.keyboard.press('Escape');

  // The header's tooltips are drawn by the page, after a pause on hover.
  const keysButton = page.getByRole('button', { name: '打开密钥与服务' });
  const tip = () => keysButton.evaluate((el) => {
    const after = getComputedStyle(el, '::after');
    return after.content === 'none' ? null : [after.content, after.opacity];
  });
  await keysButton.hover();
  await page.waitForTimeout(700);
  const hoverTip = await tip();
  check('the keys button shows its tooltip on hover', JSON.stringify(hoverTip) === JSON.stringify(['"密钥与服务"', '1']), JSON.stringify(hoverTip));
  await keysButton.click();
  const keys = page.getByTestId('keys-drawer');
  await keys.waitFor({ timeout: STEP_MS });
  const covered = await page.locator('header .header-btn[data-tip], header [title]').count();
  check('no tooltip of the header is left to show over an open drawer', covered === 0, `${covered} with a tooltip`);
  await keys.locator('#sidebar-api-keys summary').click();
  open.keys = await foreign();
  await shoot('keys');
  await page.keyboard.press('Escape');
  await keys.waitFor({ state: 'detached', timeout: STEP_MS });
  check('the tooltip comes back once the drawer is closed', (await keysButton.getAttribute('data-tip')) === '密钥与服务');

  await page.getByRole('button', { name: '打开设置' }).click();
  const settings = page.getByTestId('settings-drawer');
  await settings.waitFor({ timeout: STEP_MS });
  open.settings = await foreign();
  await shoot('settings');
  await page.keyboard.press('Escape');
  await settings.waitFor({ state: 'detached', timeout: STEP_MS });
  for (const [where, texts] of Object.entries(open)) check(`every text of the ${where} is Chinese or a kept name`, texts.length === 0, JSON.stringify(texts));

  // PageUp and PageDown in the empty box page the conversation; with text
  // in it they stay in the box.
  await composer().click();
  const atEnd = await scrollTop();
  await page.keyboard.press('PageUp');
  const up = await scrollTop();
  check('PageUp in the empty message box pages the conversation up', up < atEnd, `${atEnd} -> ${up}`);
  check('the focus stays in the message box', await composer().evaluate((el) => el === document.activeElement));
  await page.keyboard.press('PageDown');
  check('PageDown pages it down again', (await scrollTop()) > up);
  await composer().fill('一行字');
  const before = await scrollTop();
  await page.keyboard.press('PageUp');
  check('with text in the box PageUp stays in the box', (await scrollTop()) === before);
  await composer().fill('');

  // A failed turn in the page's words: the service's title once, the
  // engine's English as the detail.
  const failures = [
    ['模型响应未正常结束：模型响应未正常结束', '模型响应未正常结束', null],
    ['parse error: invalid SSE JSON', '模型服务返回了无法识别的内容，回复没有完成。', 'parse error: invalid SSE JSON'],
  ];
  for (const [raw, shown, detail] of failures) {
    await page.route('**/ipc/send_message?**', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(raw) }));
    await composer().fill('再试一次');
    await composer().press('Enter');
    const panel = page.locator('.error-panel');
    await panel.locator('strong', { hasText: shown }).waitFor({ timeout: STEP_MS }).catch(() => {});
    const message = await panel.locator('strong').innerText();
    const shownDetail = (await panel.locator('.error-detail').count()) ? await panel.locator('.error-detail').textContent() : null;
    check(`"${raw}" reads "${shown}"`, message === shown && shownDetail === detail, `${message} / ${shownDetail}`);
    await shoot(`failure-${detail ? 'parse' : 'cut'}`);
    await page.unroute('**/ipc/send_message?**');
    await composer().fill('');
  }
  check('no script errors on the page', pageErrors.length === 0, pageErrors.join('; '));
} catch (e) {
  await runFailed(e, page, join(artifacts, 'texts-failure.png'));
} finally {
  await tearDown(browser, server, scratch);
}

finish();
