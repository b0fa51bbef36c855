// Browser test of the page's aids against the serve carrier: the keys
// drawer saving and clearing a key, the inspector's file tree, a file that
// appears in the index after a turn, the "/" and "@" popups, the command
// palette and the dark theme. Screenshots of each go to the artifact folder.
// Run it under tests/keyring/run_with_keyring.sh so keys reach a real
// (throw-away) keychain; without one the key steps are skipped.
//   node tests/workbench.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { STEP_MS, specArgs, check, skip, finish, scratchData, startServer, serveUrl, openBrowser, offerMockModel, runFailed, tearDown, pennorakCli, mockSession } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/workbench.spec.mjs');
const KEYRING = process.env.PENNORAK_KEYRING_DAEMON === 'running';
const VIEWPORT = { width: 1400, height: 900 };

const { scratch, dataHome, env } = scratchData('workbench');
const projectRoot = join(scratch, '年度总结');
mkdirSync(join(projectRoot, '资料', '图表'), { recursive: true });
writeFileSync(join(projectRoot, 'README.md'), '# 示例\n');
writeFileSync(join(projectRoot, '资料', '数据.csv'), 'a,b\n1,2\n');
mkdirSync(artifacts, { recursive: true });

const cli = pennorakCli(binary, env);
const project = cli('create_project', { req: { name: '年度总结', root_path: projectRoot } });
const session = mockSession(cli, dataHome, project.id, '模拟会话');

const server = startServer(binary, env);
let browser;
let page;
let pageErrors;
const shoot = (name) => page.screenshot({ path: join(artifacts, `workbench-${name}.png`) });
const composer = () => page.locator('textarea.composer-input');

async function typeInComposer(text) {
  const box = composer();
  await page.waitForFunction(() => !document.querySelector('textarea.composer-input')?.readOnly, null, { timeout: STEP_MS });
  await box.fill('');
  await box.pressSequentially(text);
}

try {
  const url = await serveUrl(server);
  ({ browser, page, pageErrors } = await openBrowser(scratch, VIEWPORT));
  await offerMockModel(page, { fakeKey: !KEYRING });
  // No update server here: the start-up check finds nothing.
  await page.route('**/shell/updater/check?**', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
  await page.goto(url);
  await page.locator('nav.sidebar').waitFor({ timeout: STEP_MS });

  // Keys drawer: save, clear and save again the key the mock's service needs.
  if (KEYRING) {
    await page.getByRole('button', { name: '打开密钥与服务' }).click();
    const drawer = page.getByTestId('keys-drawer');
    await drawer.waitFor({ timeout: STEP_MS });
    const row = drawer.getByTestId('key-row-zhipu');
    await row.getByRole('button', { name: '保存' }).click();
    check('a blank key is refused in the row', (await row.innerText()).includes('请输入 API Key'));
    await row.locator('input[type=password]').fill('  test-key-123  ');
    await row.locator('input[type=password]').press('Enter');
    const summary = drawer.locator('#sidebar-api-keys summary');
    await summary.getByText('智谱 GLM').waitFor({ timeout: STEP_MS });
    check('the block closes once a model service has a key', !(await drawer.locator('#sidebar-api-keys').evaluate((d) => d.open)));
    const closed = await summary.innerText();
    check('the closed block keeps its marker and says how to add another service', closed.includes('▸') && closed.includes('展开可添加'), closed);
    await shoot('keys-closed');
    check('the header loses its amber dot', (await page.locator('.header-btn .dot.amber').count()) === 0);
    await summary.click();
    check('the saved key shows as saved', await row.getByText('已保存').isVisible());
    await shoot('keys-saved');
    await row.getByRole('button', { name: '清空' }).click();
    await row.getByText('未配置').waitFor({ timeout: STEP_MS });
    check('a cleared key shows as not configured and the block opens again', await drawer.locator('#sidebar-api-keys').evaluate((d) => d.open));
    check('the header shows the amber dot again', (await page.locator('.header-btn .dot.amber').count()) === 1);
    await shoot('keys-cleared');
    await row.locator('input[type=password]').fill('test-key-123');
    await row.getByRole('button', { name: '保存' }).click();
    await summary.getByText('智谱 GLM').waitFor({ timeout: STEP_MS });
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached', timeout: STEP_MS });
  } else {
    skip('keys are saved and cleared in the drawer', 'no keychain daemon (run under tests/keyring/run_with_keyring.sh)');
  }

  // Without a keychain the drawer's footer points at config.toml, as the
  // refusal of the save does.
  await page.getByRole('button', { name: '打开密钥与服务' }).click();
  const keysDrawer = page.getByTestId('keys-drawer');
  check('the footer names the keychain while it works', (await keysDrawer.innerText()).includes('API Key 保存在系统钥匙串'));
  const refusal = '系统钥匙串不可用（The name org.freedesktop.secrets was not provided）。可以把密钥写入数据目录中的 config.toml：/tmp/x/config.toml，在 [api_keys] 表中写一行：服务名 = "密钥"。';
  await page.route('**/ipc/set_api_key?**', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(refusal) }));
  await keysDrawer.locator('#sidebar-api-keys summary').click();
  const kimi = keysDrawer.getByTestId('key-row-kimi');
  await kimi.locator('input[type=password]').fill('k');
  await kimi.getByRole('button', { name: '保存' }).click();
  await kimi.getByText('config.toml').waitFor({ timeout: STEP_MS });
  const footer = await keysDrawer.locator('p.note').last().innerText();
  check('a save refused for want of a keychain turns the footer to config.toml', footer.includes('config.toml') && !footer.includes('保存在系统钥匙串'), footer);
  await shoot('keys-no-keychain');
  await page.unroute('**/ipc/set_api_key?**');
  await page.keyboard.press('Escape');
  await keysDrawer.waitFor({ state: 'detached', timeout: STEP_MS });

  // The file tree of the project.
  await page.getByRole('button', { name: /年度总结/ }).first().click();
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor({ timeout: STEP_MS });
  const tree = page.getByTestId('file-tree');
  await tree.getByText('README.md').waitFor({ timeout: STEP_MS });
  check('the file tree lists the project root', (await tree.innerText()).includes('资料'));
  await tree.getByRole('button', { name: /资料/ }).click();
  await tree.getByText('数据.csv').waitFor({ timeout: STEP_MS });
  check('a folder opens on click with a way back up', await tree.getByText('返回上级').isVisible());
  await shoot('file-tree');
  await tree.getByText('返回上级').click();
  await tree.getByText('README.md').waitFor({ timeout: STEP_MS });

  // "/" opens the templates, "@" the files.
  await typeInComposer('/wor');
  const slash = page.getByTestId('slash-popup');
  await slash.waitFor({ timeout: STEP_MS });
  const wordRows = await slash.evaluate((el) => {
    const heading = [...el.querySelectorAll('.popup-heading')].find((h) => h.textContent === 'Word');
    return [...(heading?.parentElement?.querySelectorAll('.popup-row') ?? [])].map((r) => r.textContent);
  });
  check('"/" opens the templates with the Word group, best match first', wordRows.length === 5 && wordRows[0].startsWith('/word:create'), JSON.stringify(wordRows));
  await shoot('slash');
  await composer().press('Enter');
  // The template is put in and its placeholder selected on the next frame.
  await page
    .waitForFunction(() => {
      const el = document.querySelector('textarea.composer-input');
      return el && el.selectionStart !== el.selectionEnd;
    }, null, { timeout: STEP_MS })
    .catch(() => {});
  const text = await composer().inputValue();
  const selected = await composer().evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd));
  check('choosing a template selects its first placeholder', text.startsWith('请阅读 ') && selected === '{{文件名}}', `${text} / ${selected}`);
  await typeInComposer('看看 @');
  const mention = page.getByTestId('mention-popup');
  await mention.waitFor({ timeout: STEP_MS });
  const rows = await mention.locator('.popup-row').allInnerTexts();
  check('"@" lists the project root, folders first', rows[0]?.includes('资料/') && rows.some((r) => r.includes('README.md')), JSON.stringify(rows));
  check('"@" draws its file and folder icons', (await mention.locator('.popup-row svg').count()) === rows.length && !/[\u{1F4C1}\u{1F4C4}]/u.test(rows.join('')));
  await shoot('mention');
  await composer().press('Tab');
  await composer().press('Escape');
  await page
    .waitForFunction(() => document.querySelector('textarea.composer-input')?.value === '看看 @资料/', null, { timeout: STEP_MS })
    .catch(() => {});
  check('Tab browses into a folder', (await composer().inputValue()) === '看看 @资料/');
  await composer().fill('');

  // A tool turn: the inspector jumps to its tool chain.
  await typeInComposer('列出目录');
  await composer().press('Enter');
  await page.locator('.tool-card').first().waitFor({ timeout: STEP_MS });
  check('the inspector shows the tool chain of the turn', (await page.locator('.tool-card').first().innerText()).includes('1. 列出目录'));
  await page.getByRole('button', { name: '发送', exact: true }).waitFor({ timeout: STEP_MS });
  await shoot('toolchain');
  await page.getByRole('tab', { name: '项目文件' }).click();

  // A turn during which the project gains a file (the mock writes none
  // itself): the index and the tree pick it up after the reload that
  // follows the turn.
  await typeInComposer('@新报');
  check('the new file is not in the index before the turn', (await page.getByTestId('mention-popup').innerText()).includes('无匹配文件'));
  await composer().fill('整理一下');
  writeFileSync(join(projectRoot, '新报告.md'), '# 新\n');
  await composer().press('Enter');
  await page.getByText('Mock 回复：已收到「整理一下」').waitFor({ timeout: STEP_MS });
  await tree.getByText('新报告.md').waitFor({ timeout: STEP_MS });
  check('the file written during the turn appears in the file tree after the reload', true);
  await typeInComposer('@新报');
  await page.getByTestId('mention-popup').getByText('新报告.md').waitFor({ timeout: STEP_MS });
  check('the file written during the turn can be mentioned', true);
  await composer().fill('');
  await shoot('after-turn');

  // Mod+K opens the palette and finds a template.
  await page.keyboard.press('Control+k');
  const palette = page.getByRole('dialog', { name: '命令面板' });
  await palette.waitFor({ timeout: STEP_MS });
  check('Mod+K opens the palette with its groups', (await palette.innerText()).includes('操作'));
  await page.keyboard.type('PDF 表单');
  await shoot('palette');
  await page.keyboard.press('Enter');
  await palette.waitFor({ state: 'detached', timeout: STEP_MS });
  check('choosing a command in the palette inserts its prompt', (await composer().inputValue()).startsWith('请处理 {{文件名.pdf}} 的表单需求'));
  await composer().fill('');

  // Dark theme: colour variables and the code highlighting both switch.
  const hljs = () => page.locator('#pennorak-hljs-theme').getAttribute('href');
  check('the light theme links the light code style', /github-[^d]/.test((await hljs()) ?? '') || !/dark/.test((await hljs()) ?? ''));
  await page.getByRole('button', { name: '切换到深色模式' }).click();
  check('the dark theme links the dark code style', /github-dark/.test((await hljs()) ?? ''));
  check('the dark theme is stored', (await page.evaluate(() => localStorage.getItem('pennorak-theme'))) === 'dark');
  const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg-app').trim());
  check('the dark colour variables apply', bg === '#0b1020', bg);
  await shoot('dark');
  await page.getByRole('tab', { name: '工具调用链' }).click();
  await shoot('dark-toolchain');
  check('no script errors on the page', pageErrors.length === 0, pageErrors.join('; '));
} catch (e) {
  await runFailed(e, page, join(artifacts, 'workbench-failure.png'));
} finally {
  await tearDown(browser, server, scratch);
}

finish();
