// Wheeling near the end of a long session against a short one, in the same
// page: headless Chromium over the serve carrier, scroll bars shown, a
// session of 5,000 stored messages and one of 300. Each is opened, left to
// put all its text in the page, then wheeled up thirty steps from its end;
// the time between frames meanwhile gives the median and the worst frame.
// Rows: what, ours (5,000), reference (300), ratio, input with the goal
// (median within 1.2×, worst within 2×). BENCH_CPU_SLOWDOWN slows the CPU
// as DevTools does (1 by default).
//   node bench/page_wheel.mjs [PENNORAK_BINARY]
import { newSession } from '../ui/tests/harness.mjs';
import { benchBinary, benchProject, benchRow, median, openSession, runPageBench, seededSessions } from './page_bench.mjs';

const binary = benchBinary('release');
const STEPS = 30;
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const SLOWDOWN = Number(process.env.BENCH_CPU_SLOWDOWN ?? 1);
const SIZES = [5000, 300];

const bench = benchProject(binary, 'bench-wheel');
const other = newSession(bench.cli, bench.project.id, 'other');
const sessions = seededSessions(bench.cli, bench.dataHome, bench.project.id, SIZES);

await runPageBench({ binary, ...bench }, { width: 1440, height: 900 }, async ({ page }) => {
  const list = page.locator('[data-testid="messages"]');
  if (SLOWDOWN > 1) await (await page.context().newCDPSession(page)).send('Emulation.setCPUThrottlingRate', { rate: SLOWDOWN });
  const wheel = async (n, id) => {
    await openSession(page, other.id);
    await openSession(page, id);
    await page.waitForFunction((count) => document.querySelectorAll('[data-testid="messages"] .message-row').length >= count, n, { timeout: 120_000 });
    const box = await list.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
    await page.evaluate(() => {
      const w = { gaps: [], last: performance.now() };
      window.__wheelFrames = w;
      const tick = (t) => {
        w.gaps.push(t - w.last);
        w.last = t;
        w.id = requestAnimationFrame(tick);
      };
      w.id = requestAnimationFrame(tick);
    });
    for (let step = 0; step < STEPS; ++step) await page.mouse.wheel(0, -300);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
    return page.evaluate(() => {
      const w = window.__wheelFrames;
      cancelAnimationFrame(w.id);
      const gaps = w.gaps.slice(1).sort((a, b) => a - b);
      return { p50: gaps[Math.floor(gaps.length / 2)] ?? 0, worst: gaps[gaps.length - 1] ?? 0, frames: gaps.length };
    });
  };
  const results = SIZES.map(() => []);
  for (let r = 0; r < RUNS; ++r) for (const [i, n] of SIZES.entries()) results[i].push(await wheel(n, sessions[i].id));
  const [long, short] = results.map((runs) => ({ p50: median(runs.map((x) => x.p50)), worst: median(runs.map((x) => x.worst)) }));
  const cpu = SLOWDOWN > 1 ? `, CPU slowed ${SLOWDOWN}×` : '';
  benchRow(`wheel ${STEPS} steps near the end, 5000 vs 300 messages, frame p50`, `${long.p50.toFixed(1)} ms`, `${short.p50.toFixed(1)} ms`, (long.p50 / short.p50).toFixed(2), `goal 1.2${cpu}`);
  benchRow(`wheel ${STEPS} steps near the end, 5000 vs 300 messages, worst frame`, `${long.worst.toFixed(1)} ms`, `${short.worst.toFixed(1)} ms`, (long.worst / short.worst).toFixed(2), `goal 2${cpu}`);
}, { scrollBars: true });
