// A long session in headless Chromium over the serve carrier: opened at its
// end, then wheeled to its first message as fast as the wheel goes. The
// frames of that scroll (p95 of the time between frames) against the goal,
// for 1,000 stored messages and for 300, with the most elements the page
// held meanwhile. One row per size: what, ours, reference (the goal), ratio,
// input.
//   node bench/page_long_session.mjs [PENNORAK_BINARY]
import { newSession } from '../ui/tests/harness.mjs';
import { benchBinary, benchProject, benchRow, median, openSession, runPageBench, seededSessions } from './page_bench.mjs';

const binary = benchBinary('release');
const GOAL_MS = 50;
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const SIZES = [1000, 300];

const bench = benchProject(binary, 'bench-long-session');
const other = newSession(bench.cli, bench.project.id, 'other');
const sessions = seededSessions(bench.cli, bench.dataHome, bench.project.id, SIZES);

await runPageBench({ binary, ...bench }, { width: 1440, height: 900 }, async ({ page }) => {
  const open = (id) => openSession(page, id);
  for (const [i, n] of SIZES.entries()) {
    const p95s = [];
    let elements = 0;
    let frames = 0;
    for (let r = 0; r < RUNS; ++r) {
      await open(other.id);
      await page.evaluate(() => {
        window.__most = 0;
        const count = () => {
          window.__most = Math.max(window.__most, document.getElementsByTagName('*').length);
          window.__counting = requestAnimationFrame(count);
        };
        window.__counting = requestAnimationFrame(count);
      });
      await open(sessions[i].id);
      await page.locator('article.bubble.assistant', { hasText: `第 ${n / 2} 份报告的要点` }).waitFor({ timeout: 60_000 });
      await page.waitForTimeout(500);
      const list = page.locator('[data-testid="messages"]');
      const box = await list.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.evaluate(() => {
        window.__frames = [];
        let last = performance.now();
        const tick = (t) => {
          window.__frames.push(t - last);
          last = t;
          window.__ticking = requestAnimationFrame(tick);
        };
        window.__ticking = requestAnimationFrame(tick);
      });
      // Wheel steps one after the other, no pause, until the top is reached.
      for (let step = 0; step < 5000; ++step) {
        await page.mouse.wheel(0, -600);
        if (step % 10 === 9 && (await list.evaluate((el) => el.scrollTop === 0))) break;
      }
      await page.getByText('第 1 轮：请整理第 1 份报告的要点').waitFor({ timeout: 60_000 });
      const result = await page.evaluate(() => {
        cancelAnimationFrame(window.__ticking);
        cancelAnimationFrame(window.__counting);
        return { frames: window.__frames.slice(1), most: window.__most };
      });
      const sorted = [...result.frames].sort((a, b) => a - b);
      p95s.push(sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))]);
      elements = Math.max(elements, result.most);
      frames = result.frames.length;
    }
    const ours = median(p95s);
    benchRow(`wheel to the top of a ${n}-message session, frame p95`, `${ours.toFixed(1)} ms`, `${GOAL_MS} ms (goal)`, (ours / GOAL_MS).toFixed(2), `at most ${elements} elements, ${frames} frames`);
  }
});
