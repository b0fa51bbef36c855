// The longest task the page runs while a 64-step tool turn streams in: the
// mock model's "列出目录" turn over the serve carrier, in headless Chromium.
// Prints one row: what, ours (ms), reference (ms, the goal), ratio, input.
//   node bench/page_longest_task.mjs [PENNORAK_BINARY]
// The binary defaults to build/test/pennorak; Chromium to /usr/bin/chromium
// (PENNORAK_CHROMIUM overrides it).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM, MOCK_ENTRY, bindMockModel, firstLine, pennorakCli, stopServer, withTimeout } from '../ui/tests/harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');
const binary = resolve(process.argv[2] ?? join(root, 'build', 'test', 'pennorak'));
const GOAL_MS = 200;
const STEPS = 64;

const scratch = mkdtempSync(join(tmpdir(), 'pennorak-bench-page-'));
const dataHome = join(scratch, 'data');
const projectRoot = join(scratch, 'project');
mkdirSync(dataHome);
mkdirSync(projectRoot);
const env = { ...process.env, XDG_DATA_HOME: dataHome, ASAN_OPTIONS: 'detect_leaks=0' };
const cli = pennorakCli(binary, env);
const project = cli('create_project', { req: { name: 'bench', root_path: projectRoot } });
const session = cli('create_session', {
  req: { project_id: project.id, title: 'bench', model: 'deepseek-flash', thinking_enabled: true, thinking_effort: 'high' },
});
bindMockModel(dataHome, session.id);

const server = spawn(binary, ['--serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
let browser;
let status = 0;
try {
  const url = (await withTimeout(firstLine(server), 'the serve URL')).trim();
  browser = await chromium.launchPersistentContext(join(scratch, 'profile'), {
    executablePath: CHROMIUM,
    viewport: { width: 1400, height: 900 },
    locale: 'zh-CN',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.__tasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__tasks.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.route('**/ipc/list_models?**', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: [...(await response.json()), MOCK_ENTRY] });
  });
  await page.route('**/ipc/has_api_key?**', async (route) => {
    if (route.request().postDataJSON()?.provider === 'zhipu') await route.fulfill({ status: 200, contentType: 'application/json', body: 'true' });
    else await route.fallback();
  });
  await page.goto(url);
  await page.getByRole('button', { name: /bench/ }).first().click();
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor({ timeout: 30_000 });
  const box = page.locator('textarea.composer-input');
  await box.fill('列出目录');
  const from = await page.evaluate(() => performance.now());
  await box.press('Enter');
  await page.locator('.error-panel').waitFor({ timeout: 60_000 });
  await page.waitForTimeout(500); // the reload after the turn
  const longest = await page.evaluate((t0) => Math.max(0, ...window.__tasks.filter(([s]) => s >= t0).map(([, d]) => d)), from);
  const cards = await page.locator('.tool-card').count();
  // A page with no long task (none over 50 ms) reports 50 as its bound.
  const ours = Math.max(longest, 50);
  const label = longest === 0 ? '<=50' : ours.toFixed(0);
  console.log(['page longest task during a tool-heavy turn', `${label} ms`, `${GOAL_MS} ms (goal)`, (ours / GOAL_MS).toFixed(2), `${STEPS} steps, ${cards} tool cards`].join('\t'));
} catch (e) {
  console.error(`bench failed: ${e}`);
  status = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopServer(server);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
