// What the browser tests share: their arguments, the TAP-like report, time
// limits on each step, starting and stopping `pennorak --serve`, and the
// seeding of a data folder through `pennorak invoke`.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const CHROMIUM = process.env.PENNORAK_CHROMIUM ?? '/usr/bin/chromium';
// Limits on steps only guard against a hang, so they are generous: a
// loaded machine may start a browser or the program very slowly.
export const STEP_MS = Number(process.env.PENNORAK_TEST_STEP_MS) || 120_000;

export function specArgs(script) {
  const [binary, artifacts] = process.argv.slice(2);
  if (!binary || !artifacts) {
    console.error(`usage: node ${script} PENNORAK_BINARY ARTIFACT_DIR`);
    process.exit(2);
  }
  return { binary, artifacts };
}

let passed = 0;
let failed = 0;
let skipped = 0;
export function check(name, ok, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok - ${name}`);
  } else {
    failed += 1;
    console.log(`not ok - ${name}${detail ? `: ${detail}` : ''}`);
  }
}
export function skip(name, why) {
  skipped += 1;
  console.log(`ok - ${name} # SKIP ${why}`);
}
// Prints the totals and ends the process with the verdict.
export function finish() {
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
  process.exit(failed === 0 ? 0 : 1);
}

export function withTimeout(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), STEP_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The serve carrier prints its one URL as its first line.
export function firstLine(child) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`pennorak exited with ${code} before printing a URL`)));
  });
}

// SIGTERM, then SIGKILL after 5 s.
export function stopServer(server) {
  server.kill('SIGTERM');
  return new Promise((resolve) => {
    if (server.exitCode !== null) return resolve();
    const t = setTimeout(() => {
      server.kill('SIGKILL');
      resolve();
    }, 5000);
    server.once('exit', () => {
      clearTimeout(t);
      resolve();
    });
  });
}

// `pennorak invoke NAME ARGS` on the given environment, answer parsed.
export function pennorakCli(binary, env) {
  return (name, args) =>
    JSON.parse(execFileSync(binary, ['invoke', name, JSON.stringify(args)], { env, encoding: 'utf8' }));
}

// The catalogue keeps the mock model away from the page, so a session is
// bound to it in the store directly.
export function bindMockModel(dataHome, sessionId) {
  execFileSync('sqlite3', [
    join(dataHome, 'com.zentrova.pennorak', 'pennorak.db'),
    `UPDATE sessions SET model = 'mock' WHERE id = '${sessionId}'`,
  ]);
}

// The page only sends with a model it can look up and a key for its
// service; tests show it the mock as one more listed model.
export const MOCK_ENTRY = {
  id: 'mock',
  label: 'Mock',
  provider: 'zhipu',
  api_model: 'mock',
  supports_vision: false,
  supports_effort: false,
  selectable: false,
  availability: 'available',
  supports_thinking_toggle: false,
  thinking_efforts: [],
  default_thinking_enabled: true,
  default_thinking_effort: 'high',
  max_context: 100000,
};
