// A long session in headless Chromium over the serve carrier, scroll bars
// shown as in a user's browser, for 1,000 and 5,000 stored messages: the
// time from the click that opens it to its last answer drawn; then wheeled
// to its first message as fast as the wheel goes; then its scroll bar's
// thumb dragged past the bottom and past the top of its track. For each, the
// p95 of the time between frames against the goal, the frames that showed
// no message across the middle of the view, and the most elements the page
// held; for the drags, how far short of the end the view stopped. One row
// each: what, ours, reference (the goal), ratio, input.
// BENCH_PARTS picks among open, wheel and drag (all by default).
//   node bench/page_long_session.mjs [PENNORAK_BINARY]
import { dragThumb, newSession, startFrames, stopFrames } from '../ui/tests/harness.mjs';
import { benchBinary, benchProject, benchRow, median, openSession, runPageBench, seededSessions } from './page_bench.mjs';

const binary = benchBinary('release');
const FRAME_GOAL_MS = 50;
const OPEN_GOAL_MS = 700;
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const SIZES = (process.env.BENCH_SIZES ?? '1000,5000').split(',').map(Number);
const PARTS = new Set((process.env.BENCH_PARTS ?? 'open,wheel,drag').split(','));

const bench = benchProject(binary, 'bench-long-session');
const other = newSession(bench.cli, bench.project.id, 'other');
const sessions = seededSessions(bench.cli, bench.dataHome, bench.project.id, SIZES);

const framesRow = (what, runs, extra) => {
  const p95 = median(runs.map((r) => r.p95));
  const most = Math.max(...runs.map((r) => r.most));
  const blank = Math.max(...runs.map((r) => r.blank));
  const frames = median(runs.map((r) => r.frames));
  benchRow(what, `${p95.toFixed(1)} ms`, `${FRAME_GOAL_MS} ms (goal)`, (p95 / FRAME_GOAL_MS).toFixed(2), `${frames} frames, ${blank} blank, at most ${most} elements${extra ? `; ${extra}` : ''}`);
};

await runPageBench({ binary, ...bench }, { width: 1440, height: 900 }, async ({ page }) => {
  const list = page.locator('[data-testid="messages"]');
  for (const [i, n] of SIZES.entries()) {
    const opens = [];
    const openFrames = [];
    const wheels = [];
    const drags = [];
    const short = { top: [], end: [] };
    for (let r = 0; r < RUNS; ++r) {
      await openSession(page, other.id);
      await startFrames(page);
      const t0 = Date.now();
      await openSession(page, sessions[i].id);
      await page.locator('article.bubble.assistant', { hasText: `第 ${n / 2} 份报告的要点` }).waitFor({ timeout: 60_000 });
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
      opens.push(Date.now() - t0);
      await page.waitForTimeout(500);
      openFrames.push(await stopFrames(page));

      if (PARTS.has('wheel')) {
        const box = await list.boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await startFrames(page);
        // Wheel steps one after the other, no pause, until the top is reached.
        for (let step = 0; step < 20_000; ++step) {
          await page.mouse.wheel(0, -600);
          if (step % 10 === 9 && (await list.evaluate((el) => el.scrollTop === 0))) break;
        }
        await page.getByText('第 1 轮：请整理第 1 份报告的要点').waitFor({ timeout: 60_000 });
        wheels.push(await stopFrames(page));
      }

      if (PARTS.has('drag')) {
        await startFrames(page);
        const down = await dragThumb(page, 'bottom');
        const up = await dragThumb(page, 'top');
        drags.push(await stopFrames(page));
        short.end.push(down.fromEnd);
        short.top.push(up.top);
      }
    }
    const open = median(opens);
    if (PARTS.has('open')) benchRow(`open a ${n}-message session, click to last answer drawn`, `${open} ms`, `${OPEN_GOAL_MS} ms (goal)`, (open / OPEN_GOAL_MS).toFixed(2), `at most ${Math.max(...openFrames.map((f) => f.most))} elements`);
    if (PARTS.has('wheel')) framesRow(`wheel to the top of a ${n}-message session, frame p95`, wheels);
    if (PARTS.has('drag')) framesRow(`drag the thumb to the end and to the top of ${n} messages, frame p95`, drags, `stopped ${Math.max(...short.end)} px short of the end, ${Math.max(...short.top)} px below the top`);
  }
}, { scrollBars: true });
