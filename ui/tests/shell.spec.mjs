// Browser test of the page's shell services on the serve carrier: the
// in-page message and confirm dialogs, the in-page folder chooser over the
// home listing, and page zoom. The real modules of src/shell are bundled
// and loaded into the served page, so they talk to the real carrier.
//   node tests/shell.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { CHROMIUM, STEP_MS, specArgs, check, finish, withTimeout, firstLine, stopServer } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/shell.spec.mjs');
const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..');


const bundle = await build({
  entryPoints: [join(uiDir, 'src/shell/index.ts')],
  bundle: true,
  write: false,
  format: 'iife',
  globalName: 'PennorakShell',
  target: 'es2022',
});
const shellScript = bundle.outputFiles[0].text;

const scratch = mkdtempSync(join(tmpdir(), 'pennorak-shell-'));
const dataHome = join(scratch, 'data');
const home = join(scratch, 'home');
mkdirSync(dataHome);
mkdirSync(join(home, 'docs', 'reports'), { recursive: true });
mkdirSync(join(home, 'music'), { recursive: true });
mkdirSync(join(scratch, 'outside'));
symlinkSync(join(scratch, 'outside'), join(home, 'escape'));
mkdirSync(artifacts, { recursive: true });
const realHome = realpathSync(home);

const server = spawn(binary, ['--serve', '--port', '0'], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, ASAN_OPTIONS: 'detect_leaks=0' },
  stdio: ['ignore', 'pipe', 'inherit'],
});
let browser;
try {
  const url = (await withTimeout(firstLine(server), 'the serve URL')).trim();
  const parsed = new URL(url);
  const token = parsed.searchParams.get('token');

  browser = await chromium.launchPersistentContext(join(scratch, 'profile'), {
    executablePath: CHROMIUM,
    viewport: { width: 1000, height: 700 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_MS);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(url);
  await page.addScriptTag({ content: shellScript });

  // The update question, as the page asks it.
  const question = '发现新版本 2026.10.1。\n\n更新说明：修复若干问题\n\n是否立即下载并安装？';
  const ask = () =>
    page.evaluate(
      (text) => {
        window.__answer = window.PennorakShell.confirm(text, {
          title: '发现新版本',
          kind: 'info',
          okLabel: '更新',
          cancelLabel: '稍后',
        });
      },
      question,
    );
  const dialog = page.locator('[data-testid="shell-modal"] [role="dialog"]');

  await ask();
  await dialog.waitFor({ timeout: STEP_MS });
  const title = await dialog.locator('h2').innerText();
  const body = await dialog.locator('p').innerText();
  const labels = await dialog.locator('button').allInnerTexts();
  check('the confirm modal shows the title', title === '发现新版本', title);
  check('the confirm modal shows the text with its blank lines', body === question, JSON.stringify(body));
  check('the confirm modal offers 更新 then 稍后', JSON.stringify(labels) === '["更新","稍后"]', labels.join(','));
  await page.screenshot({ path: join(artifacts, 'shell-confirm.png') });
  await dialog.getByRole('button', { name: '稍后' }).click();
  check('稍后 answers false and closes', (await page.evaluate(() => window.__answer)) === false && (await dialog.count()) === 0);

  await ask();
  await dialog.getByRole('button', { name: '更新' }).click();
  check('更新 answers true', (await page.evaluate(() => window.__answer)) === true);

  await ask();
  await dialog.waitFor();
  await page.keyboard.press('Escape');
  check('Escape answers false', (await page.evaluate(() => window.__answer)) === false);

  await page.evaluate(() => {
    window.__answer = window.PennorakShell.message('当前已是最新版本。', { title: '检查更新' });
  });
  const okLabels = await dialog.locator('button').allInnerTexts();
  check('a message has the one 确定 button', JSON.stringify(okLabels) === '["确定"]', okLabels.join(','));
  await dialog.getByRole('button', { name: '确定' }).click();
  await page.evaluate(() => window.__answer);

  // The folder chooser: home, then into docs, then choose.
  await page.evaluate(() => {
    window.__folder = window.PennorakShell.openFolder();
  });
  const chooser = page.locator('[data-testid="shell-folder-chooser"]');
  await chooser.locator('[role="option"]').first().waitFor({ timeout: STEP_MS });
  const names = await chooser.locator('[role="option"]').allInnerTexts();
  check('the chooser lists the real folders of home, no link', JSON.stringify(names) === '["docs","music"]', names.join(','));
  // Drawn, so that no emoji font is needed.
  check('each folder has a drawn icon', (await chooser.locator('[role="option"] svg path').count()) === names.length);
  await chooser.getByRole('option', { name: 'docs' }).click();
  await chooser.getByRole('option', { name: 'reports' }).waitFor({ timeout: STEP_MS });
  await chooser.getByRole('button', { name: '选择此文件夹' }).click();
  const chosen = await page.evaluate(() => window.__folder);
  check('the chooser answers the chosen folder', chosen === join(realHome, 'docs'), String(chosen));

  const refused = await page.evaluate(async () => {
    const out = {};
    out.noToken = (await fetch('/shell/folders?path=')).status;
    return out;
  });
  check('the listing without the token is refused', refused.noToken === 403, JSON.stringify(refused));
  const outside = await fetch(`${parsed.origin}/shell/folders?path=${encodeURIComponent(join(realHome, 'escape'))}&token=${token}`);
  check('a link out of home is refused', outside.status === 403, `status ${outside.status}`);

  await page.evaluate(() => window.PennorakShell.setWebviewZoom(1.4));
  const zoom = await page.evaluate(() => document.documentElement.style.zoom);
  check('zoom applies as page zoom', zoom === '1.4', zoom);
  check('no page errors', pageErrors.length === 0, pageErrors.join('; '));
} catch (e) {
  check('the browser run finished', false, String(e));
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopServer(server);
  rmSync(scratch, { recursive: true, force: true });
}

finish();
