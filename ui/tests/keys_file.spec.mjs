// Browser test of a key kept in config.toml where no keychain answers (run
// on a private session bus with no Secret Service): the page refuses a send
// for want of the key, the key is then written into config.toml while the
// program runs, and the next send goes out without a restart; the keys
// drawer says the key is read from config.toml.
//   node tests/keys_file.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { STEP_MS, specArgs, check, finish, scratchData, startServer, serveUrl, openBrowser, runFailed, tearDown, pennorakCli, newSession } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/keys_file.spec.mjs');
const { scratch, dataHome, env } = scratchData('keys-file');
const projectRoot = join(scratch, '报告');
mkdirSync(projectRoot, { recursive: true });
mkdirSync(artifacts, { recursive: true });
const cli = pennorakCli(binary, env);
const project = cli('create_project', { req: { name: '报告', root_path: projectRoot } });
const session = newSession(cli, project.id, '会话');

const server = startServer(binary, env);
let browser;
let page;
try {
  const url = await serveUrl(server);
  ({ browser, page } = await openBrowser(scratch, { width: 1400, height: 900 }));
  await page.route('**/shell/updater/check?**', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
  // The send itself is answered here: what matters is that it is made.
  const sends = [];
  await page.route('**/ipc/send_message?**', (route) => {
    sends.push(route.request().postDataJSON());
    return route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
  });
  await page.goto(url);
  await page.getByRole('button', { name: /报告/ }).first().click();
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor({ timeout: STEP_MS });
  const box = page.locator('textarea.composer-input');
  await box.fill('你好');
  await box.press('Enter');
  const hint = page.getByText('请先配置 DeepSeek API Key').first();
  await hint.waitFor({ timeout: STEP_MS });
  check('without a key the send is refused', sends.length === 0);

  writeFileSync(join(dataHome, 'com.zentrova.pennorak', 'config.toml'), '[api_keys]\ndeepseek = "sk-from-file"\n');
  await box.fill('你好');
  await box.press('Enter');
  await page.waitForFunction(() => !document.body.innerText.includes('请先配置 DeepSeek API Key'), null, { timeout: STEP_MS });
  check('a key written into config.toml while the program runs is used at the next send', sends.length === 1, JSON.stringify(sends));

  // The refused send may have opened the drawer at the missing key already.
  const drawer = page.getByTestId('keys-drawer');
  if (!(await drawer.isVisible())) await page.getByRole('button', { name: '打开密钥与服务' }).click();
  await drawer.locator('p.note', { hasText: 'config.toml' }).waitFor({ timeout: STEP_MS });
  const footer = await drawer.locator('p.note').last().innerText();
  check('the drawer says the key is read from config.toml', footer.includes('config.toml') && !footer.startsWith('API Key 保存在系统钥匙串'), footer);
  await page.screenshot({ path: join(artifacts, 'keys-from-config-file.png') });
} catch (e) {
  await runFailed(e, page, join(artifacts, 'keys-file-failure.png'));
} finally {
  await tearDown(browser, server, scratch);
}
finish();
