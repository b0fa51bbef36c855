// Browser test of the page for a keyboard-only user and for axe-core, on
// the serve carrier with a seeded data folder: the sidebar's row buttons
// are reachable by Tab, a file row opens with Enter and Space, the message
// box shows that it has the focus, a clarification card takes the focus
// from the message box it disables, a project made in the folder chooser
// leaves the focus in the message box, and the two panel splitters have
// names and move with the arrow keys, the palette's list is named and keeps
// its selection in view, and the page has a main landmark and a heading.
// Every action leaves the focus where the user goes next: a folder opened in
// the folder chooser (which keeps Tab inside) or in the files tab, a deleted
// session; the inspector's tabs move with the arrow keys; the "@" list is
// reached and driven by keys. Then axe-core checks the main screen, the "@"
// list, the folder chooser, the palette and both drawers in the light and
// the dark theme and fails on any serious or critical violation. Last, the
// keys drawer with every key saved keeps its words whole at both sizes.
//   node tests/a11y.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { specArgs, check, finish, scratchData, startServer, serveUrl, openBrowser, offerMockModel, runFailed, tearDown, pennorakCli, mockSession, seedMessages } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/a11y.spec.mjs');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const SIZES = [
  { width: 1440, height: 900 },
  { width: 960, height: 640 },
];

const { scratch, dataHome, env } = scratchData('a11y');
const home = join(scratch, 'home');
env.HOME = home;
const projectRoot = join(home, '季度报告');
mkdirSync(join(projectRoot, '附件'), { recursive: true });
mkdirSync(join(home, '新项目'));
writeFileSync(join(projectRoot, 'README.md'), '# 示例\n');
// Enough files that the "@" list scrolls.
for (let i = 1; i <= 30; i += 1) writeFileSync(join(projectRoot, `资料-${String(i).padStart(2, '0')}.txt`), `${i}\n`);
mkdirSync(artifacts, { recursive: true });
const cli = pennorakCli(binary, env);

const project = cli('create_project', { req: { name: '季度报告', root_path: projectRoot } });
// Older than the others, so the project still opens on the answered one.
const spareOlder = mockSession(cli, dataHome, project.id, '待删一');
const spareNewer = mockSession(cli, dataHome, project.id, '待删二');
const clarifySession = mockSession(cli, dataHome, project.id, '澄清会话');
// A long session of answers with code, tables and formulas.
const longSession = mockSession(cli, dataHome, project.id, '长会话');
seedMessages(dataHome, longSession.id, 400, (n) => `第 ${n} 个问题`);
const session = mockSession(cli, dataHome, project.id, '模拟会话');
// An answered message, so the main screen shows a bubble with its reasoning.
// The turn's events go to standard error, which is not wanted here.
execFileSync(binary, ['invoke', 'send_message', JSON.stringify({ req: { session_id: session.id, content: '你好', attachments: [] } })], {
  env,
  stdio: ['ignore', 'ignore', 'ignore'],
});

const server = startServer(binary, env);
let browser;
let page;
let pageErrors;

// The focused element's name as a screen reader would roughly read it.
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { tag: 'body', name: '' };
    const labelled = el.getAttribute('aria-labelledby');
    const name =
      el.getAttribute('aria-label') ??
      (labelled ? document.getElementById(labelled)?.textContent : null) ??
      el.getAttribute('placeholder') ??
      el.textContent ??
      '';
    return { tag: el.tagName.toLowerCase(), name: name.trim(), visible: el.checkVisibility({ visibilityProperty: true, opacityProperty: true }) };
  });

// Runs every axe rule on the page as it is; answers the serious and
// critical violations as "rule (impact): targets".
async function axeFindings() {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}${n.any[0]?.data?.contrastRatio ? ` ${n.any[0].data.contrastRatio}:1` : ''}`),
    }));
  });
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}, ${v.nodes.length}): ${v.nodes.slice(0, 4).join(', ')}`);
}
// Two frames after the page's animations that end (a drawer sliding in,
// not a pulsing dot) have ended.
const drawn = async () => {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
};
async function checkAxe(what) {
  const findings = await axeFindings();
  check(`axe finds no serious or critical violation: ${what}`, findings.length === 0, findings.join('; '));
}

try {
  const url = await serveUrl(server);
  ({ browser, page, pageErrors } = await openBrowser(scratch, SIZES[0]));
  await offerMockModel(page);
  // Opening a file would start the desktop's program: record it instead.
  const opened = [];
  let onOpened = () => {};
  await page.route('**/ipc/open_project_file?**', async (route) => {
    opened.push(route.request().postDataJSON()?.relativePath);
    onOpened();
    await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
  });
  // Resolves at the next file opened, or after `ms` with none.
  const nextOpened = (ms) =>
    new Promise((done) => {
      const timer = setTimeout(done, ms);
      onOpened = () => {
        clearTimeout(timer);
        done();
      };
    });
  await page.goto(url);
  await page.locator('nav.sidebar').waitFor();
  await page.getByText('请选择或添加项目目录，开始处理文档').waitFor();
  await checkAxe('start screen without a project, light');
  // A folder opened in the chooser gives the focus to its first row, and
  // Tab goes round inside the chooser both ways.
  await page.getByRole('button', { name: /添加项目目录/ }).click();
  const chooser = page.locator('[data-testid="shell-folder-chooser"]');
  await chooser.waitFor();
  await chooser.getByRole('option', { name: '季度报告' }).focus();
  await page.keyboard.press('Enter');
  await page.getByTestId('folder-path').filter({ hasText: '季度报告' }).waitFor();
  await page.waitForFunction(() => document.activeElement?.closest('[data-testid="shell-folder-chooser"]'), null, { timeout: 5000 }).catch(() => {});
  const entered = await focused();
  check('a folder opened in the chooser gives the focus to its first row', entered.name === '附件', JSON.stringify(entered));
  await chooser.getByRole('button', { name: '上一级' }).click();
  await page.getByTestId('folder-path').filter({ hasNotText: '季度报告' }).waitFor();
  const up = await focused();
  check('going up in the chooser gives the focus to the first row', up.tag === 'li', JSON.stringify(up));
  const inChooser = () => page.evaluate(() => document.activeElement?.closest('[data-testid="shell-folder-chooser"]') !== null);
  let stayed = true;
  for (const key of [...Array(8).fill('Tab'), ...Array(8).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    stayed &&= await inChooser();
  }
  check('Tab and Shift+Tab stay inside the open folder chooser', stayed, JSON.stringify(await focused()));
  await page.keyboard.press('Escape');
  await chooser.waitFor({ state: 'detached' });
  // A project made in the folder chooser leaves the focus in its message box.
  await page.getByRole('button', { name: /添加项目目录/ }).click();
  await chooser.waitFor();
  await chooser.getByRole('option', { name: '新项目' }).click();
  await page.getByTestId('folder-path').filter({ hasText: '新项目' }).waitFor();
  await chooser.getByRole('button', { name: '选择此文件夹' }).click();
  await page.locator('.project-row.active', { hasText: '新项目' }).waitFor();
  await page.waitForFunction(() => document.activeElement?.matches('textarea.composer-input'), null, { timeout: 5000 }).catch(() => {});
  const afterCreate = await focused();
  check('after a project is made the focus is in the message box', afterCreate.tag === 'textarea', JSON.stringify(afterCreate));
  await page.locator('.project-row .project-main', { hasText: '季度报告' }).click();
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor();
  await page.locator('article.bubble.assistant').first().waitFor();

  // The row buttons that show on hover are in the Tab order and show when
  // focused.
  const tabFrom = async (locator) => {
    await page.mouse.move(700, 20);
    await locator.focus();
    await page.keyboard.press('Tab');
    return focused();
  };
  const plus = await tabFrom(page.locator('.project-row .project-main', { hasText: '季度报告' }));
  check('Tab from a project reaches its "+"', plus.name === '在 季度报告 新建会话' && plus.visible, JSON.stringify(plus));
  await page.keyboard.press('Tab');
  const menu = await focused();
  check('the next Tab reaches its "···"', menu.name === '季度报告 菜单' && menu.visible, JSON.stringify(menu));
  const del = await tabFrom(page.locator(`[data-session-id="${session.id}"] .session-main`));
  check('Tab from a session reaches its "×"', del.name === '删除会话：模拟会话' && del.visible, JSON.stringify(del));

  // A focused file row opens its file with Enter and with Space.
  const fileRow = page.locator('[data-testid="file-tree"] .file-row', { hasText: 'README.md' });
  await fileRow.waitFor();
  for (const key of ['Enter', 'Space']) {
    opened.length = 0;
    await fileRow.focus();
    const asked = nextOpened(3000);
    await page.keyboard.press(key);
    await asked;
    check(`${key} on a focused file row opens the file`, opened.length === 1 && opened[0] === 'README.md', JSON.stringify(opened));
  }
  // A folder row still opens the folder, and opens no file.
  opened.length = 0;
  await page.locator('[data-testid="file-tree"] .file-row', { hasText: '附件' }).press('Enter');
  await page.locator('[data-testid="file-tree"] .file-row', { hasText: '返回上级' }).waitFor();
  check('Enter on a folder row enters the folder', opened.length === 0, JSON.stringify(opened));
  const inFolder = await focused();
  check('the opened folder\'s list has the focus, on its first row', inFolder.name.includes('返回上级'), JSON.stringify(inFolder));
  await page.keyboard.press('Enter');
  await page.locator('[data-testid="file-tree"] .file-row', { hasText: 'README.md' }).waitFor();
  const backUp = await focused();
  check('back at the root the list keeps the focus', backUp.tag === 'button' && (await page.evaluate(() => document.activeElement?.closest('[data-testid="file-tree"]') !== null)), JSON.stringify(backUp));

  // The inspector's tabs: one tab stop, moved along with the arrow keys.
  const selectedTab = () =>
    page.evaluate(() => {
      const tabs = [...document.querySelectorAll('.inspector [role="tab"]')];
      const on = tabs.find((t) => t.getAttribute('aria-selected') === 'true');
      return { on: on?.textContent, focused: document.activeElement === on, stops: tabs.filter((t) => t.tabIndex === 0).length };
    });
  await page.getByRole('tab', { name: '项目文件' }).focus();
  const moves = [];
  for (const [key, want] of [['ArrowRight', '工具调用链'], ['End', '构建产物'], ['ArrowRight', '项目文件'], ['ArrowLeft', '构建产物'], ['Home', '项目文件']]) {
    await page.keyboard.press(key);
    const t = await selectedTab();
    moves.push(`${key}:${t.on}${t.focused ? '' : '(unfocused)'}${t.stops === 1 ? '' : `(${t.stops} stops)`}`);
    if (t.on !== want || !t.focused || t.stops !== 1) moves.push(`want ${want}`);
  }
  check('the inspector tabs move with Left, Right, Home and End, one tab stop among them', !moves.some((m) => m.startsWith('want')), moves.join(' '));

  // The "@" list is a stop of its own, just before the message box, and
  // its keys work there as in the box.
  const composerBox = page.locator('textarea.composer-input');
  await composerBox.fill('请看 @');
  await page.getByTestId('mention-popup').waitFor();
  await page.keyboard.press('Shift+Tab');
  const popup = await page.evaluate(() => {
    const el = document.activeElement;
    return { role: el?.getAttribute('role'), active: el?.getAttribute('aria-activedescendant') };
  });
  await page.keyboard.press('ArrowDown');
  const moved = await page.evaluate(() => {
    const el = document.activeElement;
    const id = el?.getAttribute('aria-activedescendant');
    return { id, selected: id ? document.getElementById(id)?.getAttribute('aria-selected') : null };
  });
  check('Shift+Tab from the message box reaches the "@" list, which names its active row', popup.role === 'listbox' && popup.active !== null, JSON.stringify(popup));
  check('ArrowDown in the list moves its active row', moved.id !== popup.active && moved.selected === 'true', JSON.stringify(moved));
  await page.keyboard.press('Tab');
  const left = await focused();
  const untouched = await composerBox.inputValue();
  check('Tab from the "@" list moves the focus on and inserts nothing', left.tag === 'textarea' && untouched === '请看 @', `${untouched} ${JSON.stringify(left)}`);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.matches('textarea.composer-input'), null, { timeout: 5000 }).catch(() => {});
  const chosen = await composerBox.inputValue();
  check('Enter in the list inserts the file and goes back to the message box', /^请看 @\S+ $/.test(chosen) && (await focused()).tag === 'textarea', `${chosen} ${JSON.stringify(await focused())}`);
  await composerBox.fill('');

  // Deleting a session leaves the focus on the next one, or on the one
  // above when it was the last.
  for (const [gone, next] of [[spareNewer, spareOlder], [spareOlder, clarifySession]]) {
    await page.locator(`[data-session-id="${gone.id}"] .session-main`).focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.locator(`[data-session-id="${gone.id}"]`).waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {});
    const on = await page.evaluate(() => document.activeElement?.closest('[data-session-id]')?.getAttribute('data-session-id') ?? document.activeElement?.tagName);
    check(`deleting "${gone.title}" leaves the focus on "${next.title}"`, on === next.id, on);
  }

  // The message box shows that it has the focus.
  const frame = () =>
    page.locator('.composer').evaluate((el) => {
      const s = getComputedStyle(el);
      return `${s.outlineStyle} ${s.outlineColor} ${s.boxShadow} ${s.borderColor}`;
    });
  await page.locator('.app-header .product').click();
  const blurred = await frame();
  await page.locator('textarea.composer-input').focus();
  const focusedFrame = await frame();
  check('the message box shows a focus style', blurred !== focusedFrame, `${blurred} | ${focusedFrame}`);

  // The splitters have names and move with the arrow keys.
  const sidebarWidth = () => page.locator('nav.sidebar').evaluate((el) => el.getBoundingClientRect().width);
  const separators = await page.locator('[role="separator"]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  check('the splitters are named', JSON.stringify(separators) === JSON.stringify(['调整侧栏宽度', '调整检查器宽度']), JSON.stringify(separators));
  const before = await sidebarWidth();
  await page.locator('[role="separator"]').nth(0).focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  const wider = await sidebarWidth();
  await page.keyboard.press('ArrowLeft');
  const narrower = await sidebarWidth();
  check('ArrowRight widens the sidebar and ArrowLeft narrows it', wider > before && narrower < wider, `${before} ${wider} ${narrower}`);
  const inspectorWidth = () => page.locator('.inspector').evaluate((el) => el.getBoundingClientRect().width);
  const inspectorBefore = await inspectorWidth();
  await page.locator('[role="separator"]').nth(1).press('ArrowLeft');
  check('ArrowLeft on the inspector splitter widens the inspector', (await inspectorWidth()) > inspectorBefore);

  // A clarification card takes the focus from the message box it disables,
  // on its first choice; the next Tab lands on something with a name.
  await page.locator(`[data-session-id="${clarifySession.id}"] .session-main`).click();
  await page.locator(`[data-session-id="${clarifySession.id}"].active`).waitFor();
  const box = page.locator('textarea.composer-input');
  await page.waitForFunction(() => document.activeElement?.matches('textarea.composer-input'));
  await box.fill('请先澄清文档类型');
  await box.press('Enter');
  const card = page.locator('[data-testid="clarify-card"]');
  await card.waitFor();
  await page.waitForFunction(() => document.activeElement?.closest('[data-testid="clarify-card"]'), null, { timeout: 5000 }).catch(() => {});
  const first = await card.locator('button.option').first().evaluate((el) => el === document.activeElement);
  check('the card takes the focus on its first choice', first, JSON.stringify(await focused()));
  await page.keyboard.press('Tab');
  const next = await focused();
  check('the next Tab lands on a named element', next.tag !== 'body' && next.name !== '', JSON.stringify(next));
  await card.locator('button.option').first().click();
  await card.getByRole('button', { name: '提交回答' }).click();
  await card.waitFor({ state: 'detached' });
  await page.locator(`[data-session-id="${session.id}"] .session-main`).click();
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor();
  await page.locator('article.bubble.assistant details.reasoning').first().waitFor();

  // The palette's list: named, and its selection scrolls into view.
  await page.keyboard.press('Control+k');
  const palette = page.getByRole('dialog', { name: '命令面板' });
  await palette.waitFor();
  const list = palette.getByRole('listbox');
  check('the palette list has a name', ((await list.getAttribute('aria-label')) ?? '') !== '');
  for (let i = 0; i < 40; i += 1) await page.keyboard.press('ArrowDown');
  const inView = await list.evaluate((el) => {
    const sel = el.querySelector('[aria-selected="true"]');
    if (!sel) return false;
    const a = el.getBoundingClientRect();
    const b = sel.getBoundingClientRect();
    return el.scrollHeight > el.clientHeight && b.top >= a.top - 1 && b.bottom <= a.bottom + 1;
  });
  check('moving the selection down the palette scrolls it into view', inView);
  await page.keyboard.press('Escape');

  // axe-core calls these two moderate, so they are checked by name.
  check('the page has one main landmark, around the chat', (await page.getByRole('main').count()) === 1 && (await page.getByRole('main').locator('textarea.composer-input').count()) === 1);
  check('the page has a level-one heading', (await page.getByRole('heading', { level: 1 }).count()) === 1);

  // axe-core on the main screen, the palette and each drawer, both themes,
  // as a new user sees them: no key stored, so the header asks for one.
  await page.unroute('**/ipc/has_api_key?**');
  await page.reload();
  await page.locator('.key-hint').waitFor();
  await page.locator('article.bubble.assistant details.reasoning').first().waitFor();
  for (const theme of ['light', 'dark']) {
    if (theme === 'dark') await page.getByRole('button', { name: '切换到深色模式' }).click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await checkAxe(`main screen, ${theme}, ${size.width}×${size.height}`);
      await page.screenshot({ path: join(artifacts, `a11y-main-${theme}-${size.width}x${size.height}.png`) });
      await page.locator('textarea.composer-input').fill('@');
      await page.getByTestId('mention-popup').waitFor();
      await checkAxe(`"@" list, ${theme}, ${size.width}×${size.height}`);
      await page.locator('textarea.composer-input').fill('');
      await page.getByRole('button', { name: /添加项目目录/ }).click();
      await chooser.waitFor();
      await checkAxe(`folder chooser, ${theme}, ${size.width}×${size.height}`);
      await page.keyboard.press('Escape');
      await chooser.waitFor({ state: 'detached' });
    }
    await page.setViewportSize(SIZES[0]);
    await page.keyboard.press('Control+k');
    await palette.waitFor();
    await page.keyboard.press('ArrowDown');
    await checkAxe(`palette, ${theme}`);
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '打开密钥与服务' }).click();
    await page.getByTestId('keys-drawer').waitFor();
    await drawn();
    await checkAxe(`keys drawer, ${theme}`);
    await page.keyboard.press('Escape');
    await page.getByTestId('keys-drawer').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '打开设置' }).click();
    await page.getByRole('dialog', { name: '设置' }).waitFor();
    await drawn();
    await checkAxe(`settings drawer, ${theme}`);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: '设置' }).waitFor({ state: 'detached' });
  }

  // A long session, in both themes: its answers' code, the message list
  // (scrolled, with nothing focusable drawn in view) and the "/" menu typed
  // in its message box.
  await page.locator(`[data-session-id="${longSession.id}"] .session-main`).click();
  await page.locator('article.bubble.assistant pre code.hljs').first().waitFor();
  for (const theme of ['dark', 'light']) {
    if (theme === 'light') await page.getByRole('button', { name: '切换到浅色模式' }).click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await page.locator('[data-testid="messages"]').evaluate((el) => el.scrollTo({ top: el.scrollHeight / 2 }));
    await page.locator('article.bubble.assistant pre code.hljs').first().waitFor();
    await checkAxe(`long session, ${theme}`);
    await page.locator('textarea.composer-input').fill('/');
    await page.locator('.composer-popup').waitFor();
    await checkAxe(`"/" menu in a long session, ${theme}`);
    await page.locator('textarea.composer-input').fill('');
  }
  await page.getByRole('button', { name: '切换到深色模式' }).click();

  // The keys drawer with every key saved: each name, status and button on
  // one line and inside the drawer, in both themes, at both sizes.
  await page.route('**/ipc/has_api_key?**', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' }));
  await page.reload();
  await page.locator('nav.sidebar').waitFor();
  for (const theme of ['dark', 'light']) {
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.getByRole('button', { name: '打开密钥与服务' }).click();
      const drawer = page.getByTestId('keys-drawer');
      await drawer.waitFor();
      await drawer.locator('.key-block-names').getByText('智谱 GLM').waitFor();
      if (!(await drawer.locator('#sidebar-api-keys').evaluate((d) => d.open))) await drawer.locator('#sidebar-api-keys summary').click();
      await drawer.getByTestId('key-row-deepseek').getByText('已保存').waitFor();
      await drawn();
      const broken = await drawer.evaluate((d) => {
        const body = d.querySelector('.drawer-body');
        const edge = body.getBoundingClientRect().left + body.clientWidth;
        const bad = [];
        const words = d.querySelectorAll('.key-row-head > span:not(.key-actions), .key-row-head button, .key-block-head, .key-block-names > span');
        for (const el of words) {
          const range = document.createRange();
          range.selectNodeContents(el);
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom)));
          const right = el.getBoundingClientRect().right;
          if (lines.size !== 1 || right > edge + 0.5) bad.push(`${el.textContent} (${lines.size} lines, right ${Math.round(right)} of ${Math.round(edge)})`);
        }
        return { bad, words: words.length };
      });
      check(`saved keys, ${theme}, ${size.width}×${size.height}: every word whole and inside the drawer`, broken.words >= 20 && broken.bad.length === 0, `${broken.words} words; ${broken.bad.join('; ')}`);
      await page.screenshot({ path: join(artifacts, `a11y-keys-saved-${theme}-${size.width}x${size.height}.png`) });
      await page.keyboard.press('Escape');
      await drawer.waitFor({ state: 'detached' });
    }
    if (theme === 'dark') await page.getByRole('button', { name: '切换到浅色模式' }).click();
  }
  check('no script errors on the page', pageErrors.length === 0, pageErrors.join('; '));
} catch (e) {
  await runFailed(e, page, join(artifacts, 'a11y-failure.png'));
} finally {
  await tearDown(browser, server, scratch);
}

finish();
