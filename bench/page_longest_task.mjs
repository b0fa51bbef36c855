// The longest task the page runs while a 64-step tool turn streams in: the
// mock model's "列出目录" turn over the serve carrier, in headless Chromium.
// Prints one row: what, ours (ms), reference (ms, the goal), ratio, input.
//   node bench/page_longest_task.mjs [PENNORAK_BINARY]
// The binary defaults to build/test/pennorak; Chromium to /usr/bin/chromium
// (PENNORAK_CHROMIUM overrides it).
import { mockSession, offerMockModel, serveUrl, startServer, tearDown } from '../ui/tests/harness.mjs';
import { benchBinary, benchProject, launchBrowser, longestTaskSince, recordLongTasks } from './page_bench.mjs';

const binary = benchBinary('test');
const GOAL_MS = 200;
const STEPS = 64;

const { scratch, dataHome, env, cli, project } = benchProject(binary, 'bench-page');
const session = mockSession(cli, dataHome, project.id, 'bench');

const server = startServer(binary, env);
let browser;
let status = 0;
try {
  const url = await serveUrl(server);
  browser = await launchBrowser(scratch, { width: 1400, height: 900 });
  const page = await browser.newPage();
  await recordLongTasks(page);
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
  const longest = await longestTaskSince(page, from);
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
