// Wheeling near the end of a long session against a short one, in the same
// page: headless Chromium over the serve carrier, scroll bars shown, a
// session of 5,000 stored messages and one of 300, both shaped as users'
// sessions are (answers with headings, lists, tables and code, tool-call
// chains, pictures, a few long pasted texts folded) and ending alike. Each
// is opened, left to put all its text in the page, then wheeled up thirty
// steps from its end with the CPU slowed 4×: the time between frames gives
// the median and the worst frame, a trace of the browser what it styled
// and laid out per frame. Then the same again with the machine loaded by
// busy processes (BENCH_LOAD of them, half the cores by default; 0: none).
// Rows: what, ours (5,000), reference (300), ratio, input with the goal
// (median within 1.2×, worst within 2×, styled and laid out per frame
// within 1.2×; the main thread's work for the steps and the boxes the
// browser checks for coming into view are told, not aimed at).
//   node bench/page_wheel.mjs [PENNORAK_BINARY]
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { newSession } from '../ui/tests/harness.mjs';
import { seedUsersSession } from '../ui/tests/users_session.mjs';
import { openWhole, wheelFromEnd } from '../ui/tests/wheel_frames.mjs';
import { benchBinary, benchProject, benchRow, median, openSession, runPageBench } from './page_bench.mjs';

const binary = benchBinary('release');
const STEPS = 30;
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const SLOWDOWN = Number(process.env.BENCH_CPU_SLOWDOWN ?? 4);
const LOAD = Number(process.env.BENCH_LOAD ?? Math.floor(availableParallelism() / 2));
// A busy process never outlives this, whatever happens to the bench.
const LOAD_MS = 600_000;
const SIZES = [5000, 300];

const bench = benchProject(binary, 'bench-wheel');
const other = newSession(bench.cli, bench.project.id, 'other');
const sessions = SIZES.map((n) => {
  const s = newSession(bench.cli, bench.project.id, `${n}`);
  seedUsersSession(bench.dataHome, bench.project.root_path, s.id, n);
  return s;
});

// `count` processes that keep a core busy until stopped (or LOAD_MS).
function busy(count) {
  const spin = `const end = Date.now() + ${LOAD_MS}; while (Date.now() < end);`;
  const children = Array.from({ length: count }, () => spawn(process.execPath, ['-e', spin], { stdio: 'ignore' }));
  return () => children.forEach((c) => c.kill('SIGKILL'));
}

await runPageBench({ binary, ...bench }, { width: 1440, height: 900 }, async ({ page }) => {
  const wheel = async (i) => {
    await openSession(page, other.id);
    await openWhole(page, sessions[i].id);
    return wheelFromEnd(page, { steps: STEPS, slowdown: SLOWDOWN });
  };
  const measure = async (label) => {
    const results = SIZES.map(() => []);
    for (let r = 0; r < RUNS; ++r) for (const i of SIZES.keys()) results[i].push(await wheel(i));
    const [long, short] = results.map((runs) => Object.fromEntries(['p50', 'worst', 'styledPerFrame', 'laidOutPerFrame', 'busyMs', 'checked'].map((k) => [k, median(runs.map((x) => x[k]))])));
    const input = `CPU slowed ${SLOWDOWN}×${label}`;
    const row = (what, key, unit, goal) =>
      benchRow(`wheel ${STEPS} steps near the end, 5000 vs 300 messages, ${what}`, `${long[key].toFixed(1)}${unit}`, `${short[key].toFixed(1)}${unit}`, (long[key] / Math.max(1e-9, short[key])).toFixed(2), `${goal ? `goal ${goal}` : 'no goal'}, ${input}`);
    row('frame p50', 'p50', ' ms', 1.2);
    row('worst frame', 'worst', ' ms', 2);
    row('elements styled per frame', 'styledPerFrame', '', 1.2);
    row('layout objects laid out per frame', 'laidOutPerFrame', '', 1.2);
    row("main thread's work", 'busyMs', ' ms', null);
    row('boxes checked for coming into view each frame', 'checked', '', null);
  };
  await measure('');
  if (LOAD > 0) {
    const stop = busy(LOAD);
    try {
      await measure(`, ${LOAD} busy processes`);
    } finally {
      stop();
    }
  }
}, { scrollBars: true });
