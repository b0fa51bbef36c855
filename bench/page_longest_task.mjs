// The longest task the page runs while a 64-step tool turn streams in: the
// mock model's "列出目录" turn over the serve carrier, in headless Chromium.
// Prints one row: what, ours (ms), reference (ms, the goal), ratio, input.
//   node bench/page_longest_task.mjs [PENNORAK_BINARY]
// The binary defaults to build/test/pennorak; Chromium to /usr/bin/chromium
// (PENNORAK_CHROMIUM overrides it).
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM, mockSession, offerMockModel, pennorakCli, scratchData, serveUrl, startServer, tearDown } from '../ui/tests/harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');
const binary = resolve(process.argv[2] ?? join(root, 'build', 'test', 'pennorak'));
const GOAL_MS = 200;
const STEPS = 64;

const { scratch, dataHome, env } = scratchData('bench-page');
const projectRoot = join(scratch, 'project');
mkdirSync(projectRoot);
const cli = pennorakCli(binary, env);
const project = cli('create_project', { req: { name: 'bench', root_path: projectRoot } });
const session = mockSession(cli, dataHome, project.id, 'bench');

const server = startServer(binary, env);
let browser;
let status = 0;
try {
  const url = await serveUrl(server);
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
  await offerMockModel(page);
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
  await tearDown(browser, server, scratch);
}
process.exit(status);
