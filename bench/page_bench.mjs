// What the page benches share: a scratch data folder with one project, the
// browser they drive, the page's long tasks, and medians.
import { mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { newSession, openBrowser, pennorakCli, scratchData, seedMessages, serveUrl, startServer, tearDown } from '../ui/tests/harness.mjs';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// The binary named on the command line, else the given build's.
export const benchBinary = (build) => resolve(process.argv[2] ?? join(root, 'build', build, 'pennorak'));

// A scratch data folder holding one project named "bench".
export function benchProject(binary, name) {
  const { scratch, dataHome, env } = scratchData(name);
  const projectRoot = join(scratch, 'project');
  mkdirSync(projectRoot);
  const cli = pennorakCli(binary, env);
  const project = cli('create_project', { req: { name: 'bench', root_path: projectRoot } });
  return { scratch, dataHome, env, cli, project };
}

// One session per size, each holding that many stored messages.
export function seededSessions(cli, dataHome, projectId, sizes) {
  return sizes.map((n) => {
    const s = newSession(cli, projectId, `${n}`);
    seedMessages(dataHome, s.id, n, (i) => `第 ${i} 轮：请整理第 ${i} 份报告的要点`);
    return s;
  });
}

// Opens a session from the sidebar and waits until it is the active one.
export async function openSession(page, id) {
  await page.locator(`[data-session-id="${id}"] .session-main`).click();
  await page.locator(`[data-session-id="${id}"].active`).waitFor({ timeout: 60_000 });
}

// The whole run of a bench on `pennorak --serve` over the bench's data
// folder: `body({ url, keep })`, where keep(browser) hands over a browser to
// close; everything is torn down however it ends, and the process exits 1
// when the bench threw.
export async function runServedBench({ binary, scratch, env }, body) {
  const server = startServer(binary, env);
  let browser;
  let status = 0;
  try {
    await body({ url: await serveUrl(server), keep: (b) => (browser = b) });
  } catch (e) {
    console.error(`bench failed: ${e}`);
    status = 1;
  } finally {
    await tearDown(browser, server, scratch);
  }
  process.exit(status);
}

// A page bench: headless Chromium on the served page with the "bench"
// project open, then `body({ page, browser, url })`.
export const runPageBench = (bench, viewport, body, { beforeOpen, scrollBars } = {}) =>
  runServedBench(bench, async ({ url, keep }) => {
    const { browser, page } = await openBrowser(bench.scratch, viewport, { scrollBars });
    keep(browser);
    if (beforeOpen) await beforeOpen(page);
    await page.goto(url);
    await page.getByRole('button', { name: /bench/ }).first().click();
    await body({ page, browser, url });
  });

// One tab-separated row of a bench: what, ours, reference, ratio, input.
export const benchRow = (...cells) => console.log(cells.join('\t'));

// The longest task as a row against a goal; a page with no long task (none
// over 50 ms) reports 50 as its bound.
export function longestTaskRow(what, ms, goalMs, input) {
  const ours = Math.max(ms, 50);
  benchRow(what, `${ms === 0 ? '<=50' : ours.toFixed(0)} ms`, `${goalMs} ms (goal)`, (ours / goalMs).toFixed(2), input);
}

// Records the page's long tasks from its start; longestTaskSince(page, t0)
// reads the longest one that began at t0 or later (0: none over 50 ms).
export async function recordLongTasks(page) {
  await page.addInitScript(() => {
    window.__tasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__tasks.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
  });
}

export const longestTaskSince = (page, t0) =>
  page.evaluate((from) => Math.max(0, ...window.__tasks.filter(([s]) => s >= from).map(([, d]) => d)), t0);

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
