// Browser test of the serve carrier: starts `pennorak --serve --port 0` on a
// fresh data folder, opens the printed URL in headless Chromium and checks
// that the page draws and its command route lists the nine models, and that a
// request without the token is refused.
//   node tests/serve.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, STEP_MS, specArgs, check, finish, withTimeout, firstLine, stopServer } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/serve.spec.mjs');


const scratch = mkdtempSync(join(tmpdir(), 'pennorak-serve-'));
const dataHome = join(scratch, 'data');
mkdirSync(dataHome);
mkdirSync(artifacts, { recursive: true });

const server = spawn(binary, ['--serve', '--port', '0'], {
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
} catch (e) {
  check('the browser run finished', false, String(e));
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopServer(server);
  rmSync(scratch, { recursive: true, force: true });
}

finish();
