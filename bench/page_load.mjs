// The served page's load event in headless Chromium against the same files
// from `python3 -m http.server`, each load in a fresh browser context (an
// empty cache), alternating, medians. Prints one row: what, ours, reference,
// ratio, input.
//   node bench/page_load.mjs [PENNORAK_BINARY]
// The files are the ui-dist folder of the binary's build.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { CHROMIUM, chromium, firstLine, stopServer, withTimeout } from '../ui/tests/harness.mjs';
import { benchBinary, median } from './page_bench.mjs';
const binary = benchBinary('release');
const dist = join(dirname(binary), 'ui-dist');
const RUNS = Number(process.env.BENCH_RUNS ?? 15);

const scratch = mkdtempSync(join(tmpdir(), 'pennorak-bench-load-'));
mkdirSync(join(scratch, 'data'));
const env = { ...process.env, XDG_DATA_HOME: join(scratch, 'data'), ASAN_OPTIONS: 'detect_leaks=0' };

async function loadTime(browser, url) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load' });
    return await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
  } finally {
    await context.close();
  }
}

let server;
let reference;
let browser;
let status = 0;
try {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built page in ${dist}`);
  server = spawn(binary, ['--serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const ours = (await withTimeout(firstLine(server), 'the serve URL')).trim();
  reference = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', dist], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const line = await withTimeout(firstLine(reference), 'the static server');
  const port = line.match(/port (\d+)/)[1];
  const theirs = `http://127.0.0.1:${port}/`;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  for (let i = 0; i < 2; ++i) {
    await loadTime(browser, ours);
    await loadTime(browser, theirs);
  }
  const a = [];
  const b = [];
  for (let i = 0; i < RUNS; ++i) {
    a.push(await loadTime(browser, ours));
    b.push(await loadTime(browser, theirs));
  }
  const ma = median(a);
  const mb = median(b);
  console.log(
    `${'served page, load event in headless Chromium vs http.server'.padEnd(58)} ${`${ma.toFixed(2)} ms`.padStart(12)} ` +
      `${`${mb.toFixed(2)} ms`.padStart(12)} ${(ma / mb).toFixed(2).padStart(7)}  empty cache, same files`,
  );
} catch (e) {
  console.error(`bench failed: ${e}`);
  status = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (server) await stopServer(server);
  if (reference) reference.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
