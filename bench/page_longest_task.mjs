// The longest task the page runs while a 64-step tool turn streams in: the
// mock model's "列出目录" turn over the serve carrier, in headless Chromium.
// Prints one row: what, ours (ms), reference (ms, the goal), ratio, input.
//   node bench/page_longest_task.mjs [PENNORAK_BINARY]
// The binary defaults to build/test/pennorak; Chromium to /usr/bin/chromium
// (PENNORAK_CHROMIUM overrides it).
import { mockSession, offerMockModel } from '../ui/tests/harness.mjs';
import { benchBinary, benchProject, longestTaskRow, longestTaskSince, recordLongTasks, runPageBench } from './page_bench.mjs';

const binary = benchBinary('test');
const GOAL_MS = 200;
const STEPS = 64;

const bench = benchProject(binary, 'bench-page');
const session = mockSession(bench.cli, bench.dataHome, bench.project.id, 'bench');

const prepare = async (page) => {
  await recordLongTasks(page);
  await offerMockModel(page);
};
await runPageBench({ binary, ...bench }, { width: 1400, height: 900 }, async ({ page }) => {
  await page.locator(`[data-session-id="${session.id}"].active`).waitFor({ timeout: 30_000 });
  const box = page.locator('textarea.composer-input');
  await box.fill('列出目录');
  const from = await page.evaluate(() => performance.now());
  await box.press('Enter');
  await page.locator('.error-panel').waitFor({ timeout: 60_000 });
  await page.waitForTimeout(500); // the reload after the turn
  const cards = await page.locator('.tool-card').count();
  longestTaskRow('page longest task during a tool-heavy turn', await longestTaskSince(page, from), GOAL_MS, `${STEPS} steps, ${cards} tool cards`);
}, { beforeOpen: prepare });
