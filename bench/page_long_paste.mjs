// A pasted document of 1 MB in the message box, in headless Chromium over
// the serve carrier with the mock model: keys per second typed after it
// against a bare textarea of the same width holding the same paste (what
// the browser itself costs), with the rate in an empty box alongside; then
// the longest task while it is sent (until its answer is drawn) and while
// its session is opened again, each against the goal. Prints one row each:
// what, ours, reference, ratio, input.
//   node bench/page_long_paste.mjs [PENNORAK_BINARY]
import { createServer } from 'node:http';
import { mockSession, newSession, offerMockModel, pasteLongText } from '../ui/tests/harness.mjs';
import { benchBinary, benchProject, benchRow, longestTaskRow, longestTaskSince, openSession, recordLongTasks, runPageBench } from './page_bench.mjs';

const binary = benchBinary('release');
const KEYS = 40;
const TASK_GOAL_MS = 500;

const bench = benchProject(binary, 'bench-paste');
const other = newSession(bench.cli, bench.project.id, 'other');
const session = mockSession(bench.cli, bench.dataHome, bench.project.id, 'paste');

// The bare textarea, served from loopback (the clipboard wants a secure origin).
let bareWidth = 700;
const bare = createServer((_, res) => {
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.end(`<!doctype html><textarea rows="3" style="width:${bareWidth}px;font:14px sans-serif"></textarea>`);
}).listen(0, '127.0.0.1');
process.on('exit', () => bare.close());

const prepare = async (page) => {
  await recordLongTasks(page);
  await offerMockModel(page);
};
await runPageBench({ binary, ...bench }, { width: 1440, height: 900 }, async ({ page, browser }) => {
  const open = (id) => openSession(page, id);
  await open(session.id);
  const box = page.locator('textarea.composer-input');
  await box.focus();
  // Keys one after another, each drawn before the next.
  const keysPerSecond = async (on = page) => {
    const t0 = await on.evaluate(() => performance.now());
    for (let i = 0; i < KEYS; ++i) await on.keyboard.press(i % 2 ? 'b' : 'a');
    const t1 = await on.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())))));
    return (KEYS * 1000) / (t1 - t0);
  };
  await keysPerSecond();
  await box.fill('');
  const empty = await keysPerSecond();
  await box.fill('');
  const length = await pasteLongText(page, 1_000_000);
  const afterPaste = await keysPerSecond();
  bareWidth = Math.round((await box.boundingBox()).width);
  const barePage = await browser.newPage();
  await barePage.goto(`http://127.0.0.1:${bare.address().port}/`);
  await barePage.locator('textarea').focus();
  await pasteLongText(barePage, 1_000_000);
  const bareRate = await keysPerSecond(barePage);
  await barePage.close();
  await box.focus();
  benchRow('keys per second after a 1 MB paste vs a bare textarea', `${afterPaste.toFixed(1)}/s`, `${bareRate.toFixed(1)}/s`, (afterPaste / bareRate).toFixed(2), `${KEYS} keys, ${length} characters; empty box ${empty.toFixed(1)}/s`);

  // The echoed answer is drawn when its end is: the last line pasted.
  const answered = () => page.locator('article.bubble.assistant:not(.streaming)').last().waitFor({ timeout: 120_000 });
  const sendFrom = await page.evaluate(() => performance.now());
  await box.press('Enter');
  await answered();
  await page.getByRole('button', { name: '发送', exact: true }).waitFor({ timeout: 120_000 });
  await page.waitForTimeout(500);
  longestTaskRow('longest task sending a 1 MB message', await longestTaskSince(page, sendFrom), TASK_GOAL_MS, 'until its answer is drawn');
  await open(other.id);
  const reopenFrom = await page.evaluate(() => performance.now());
  await open(session.id);
  await answered();
  await page.waitForTimeout(500);
  longestTaskRow('longest task opening its session again', await longestTaskSince(page, reopenFrom), TASK_GOAL_MS, 'the message and its echoed answer');
}, { beforeOpen: prepare });
