// Browser test of the serve carrier: starts `pennorak --serve --port 0` on a
// fresh data folder, opens the printed URL in headless Chromium and checks
// that the page draws and its command route lists the nine models, and that a
// request without the token is refused; that the page says so when the
// carrier goes away; and what the program answers to --help, --version and
// an unknown option. Without --port a data folder keeps its port from run
// to run, so the browser keeps the page's preferences (the theme here).
//   node tests/serve.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, STEP_MS, specArgs, check, finish, withTimeout, firstLine, stopServer } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/serve.spec.mjs');


const scratch = mkdtempSync(join(tmpdir(), 'pennorak-serve-'));
const dataHome = join(scratch, 'data');
mkdirSync(dataHome);
mkdirSync(artifacts, { recursive: true });

// Answered at once: nothing starts serving.
const cliEnv = { ...process.env, XDG_DATA_HOME: dataHome, ASAN_OPTIONS: 'detect_leaks=0' };
const run = (...args) => spawnSync(binary, args, { env: cliEnv, encoding: 'utf8', timeout: STEP_MS });
const help = run('--help');
check('--help prints the usage', help.status === 0 && ['--serve', '--port', 'invoke', 'tool 工具名', join(dataHome, 'com.zentrova.pennorak')].every((w) => help.stdout.includes(w)), help.stdout);
const version = run('--version');
check('--version prints the version', version.status === 0 && /^pennorak \d+\.\d+\.\d+\n$/.test(version.stdout), version.stdout);
const unknown = run('--bogus');
check('an unknown option is refused with the usage', unknown.status === 2 && unknown.stderr.includes('未知的选项：--bogus') && unknown.stderr.includes('用法：'), `${unknown.status} ${unknown.stderr}`);

const serve = (...args) => spawn(binary, ['--serve', ...args], { env: cliEnv, stdio: ['ignore', 'pipe', 'inherit'] });
const portFile = join(dataHome, 'com.zentrova.pennorak', 'serve-port');
let server = spawn(binary, ['--serve', '--port', '0'], {
  env: { ...process.env, XDG_DATA_HOME: dataHome, ASAN_OPTIONS: 'detect_leaks=0' },
  stdio: ['ignore', 'pipe', 'inherit'],
});
let browser;
try {
  const url = (await withTimeout(firstLine(server), 'the serve URL')).trim();
  const parsed = new URL(url);
  check('prints one loopback URL with a token', parsed.hostname === '127.0.0.1' && /^[0-9a-f]{64}$/.test(parsed.searchParams.get('token') ?? ''), url);
  const origin = parsed.origin;

  // A fresh profile of our own for every run.
  browser = await chromium.launchPersistentContext(join(scratch, 'profile'), {
    executablePath: CHROMIUM,
    viewport: { width: 1000, height: 700 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_MS);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(url);
  try {
    await page.locator('nav.sidebar').waitFor({ timeout: STEP_MS });
  } catch {
    // counted below
  }
  check('the page draws its sidebar', (await page.locator('nav.sidebar').count()) === 1, `page errors: ${pageErrors.join('; ')}`);
  // The page's own command route, with the token, lists the nine models.
  const listed = await page.evaluate(async () => {
    const token = new URLSearchParams(window.location.search).get('token') ?? '';
    const res = await fetch(`/ipc/list_models?token=${encodeURIComponent(token)}`, { method: 'POST', body: '{}' });
    return res.ok ? (await res.json()).map((m) => m.id) : [];
  });
  check('the command route lists the nine models', listed.length === 9, JSON.stringify(listed));
  await page.screenshot({ path: join(artifacts, 'serve-page.png'), fullPage: true });

  // From the page itself: the cookie alone does not open the command route.
  const inPage = await page.evaluate(async () => {
    const res = await fetch('/ipc/list_models', { method: 'POST', body: '{}' });
    return res.status;
  });
  check('a command without the token is refused in the page', inPage === 403, `status ${inPage}`);

  const bare = await fetch(`${origin}/ipc/list_models`, { method: 'POST', body: '{}' });
  check('a command without the token is refused', bare.status === 403, `status ${bare.status}`);
  const page0 = await fetch(`${origin}/`);
  check('the page without the token is refused', page0.status === 403, `status ${page0.status}`);
  const foreign = await fetch(`${origin}/ipc/list_models?token=${parsed.searchParams.get('token')}`, {
    method: 'POST',
    body: '{}',
    headers: { Origin: 'http://evil.example' },
  });
  check('a command from another origin is refused', foreign.status === 403, `status ${foreign.status}`);

  // The carrier goes away: the page says the connection is lost.
  await stopServer(server);
  const lost = page.getByText('与后台的连接已断开');
  await lost.waitFor({ timeout: STEP_MS }).catch(() => {});
  check('the page shows that the connection is lost', await lost.isVisible());
  await page.screenshot({ path: join(artifacts, 'serve-connection-lost.png') });
  check('a run with --port leaves the data folder\'s port alone', !existsSync(portFile));

  // Two runs without --port: one port, so the page keeps its theme.
  server = serve();
  const firstUrl = new URL((await withTimeout(firstLine(server), 'the first URL without --port')).trim());
  check('a run without --port remembers its port in the data folder', readFileSync(portFile, 'utf8').trim() === firstUrl.port, firstUrl.port);
  await page.goto(firstUrl.href);
  await page.getByRole('button', { name: '切换到深色模式' }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, { timeout: STEP_MS });
  await stopServer(server);
  server = serve();
  const secondUrl = new URL((await withTimeout(firstLine(server), 'the second URL without --port')).trim());
  check('the next run serves on the same port with a new token', secondUrl.port === firstUrl.port && secondUrl.searchParams.get('token') !== firstUrl.searchParams.get('token'), `${firstUrl.port} then ${secondUrl.port}`);
  await page.goto(secondUrl.href);
  await page.locator('nav.sidebar').waitFor({ timeout: STEP_MS });
  check('the page opens in the theme chosen in the last run', (await page.evaluate(() => document.documentElement.dataset.theme)) === 'dark');
  await page.screenshot({ path: join(artifacts, 'serve-restarted-dark.png') });
  await stopServer(server);
  // --port still wins, and is not remembered.
  server = serve('--port', '0');
  const explicit = new URL((await withTimeout(firstLine(server), 'the URL with --port 0')).trim());
  check('--port wins over the remembered port', explicit.port !== firstUrl.port && readFileSync(portFile, 'utf8').trim() === firstUrl.port, explicit.port);
} catch (e) {
  check('the browser run finished', false, String(e));
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopServer(server);
  rmSync(scratch, { recursive: true, force: true });
}

finish();
