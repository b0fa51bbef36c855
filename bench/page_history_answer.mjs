// The served `list_messages` answer of a long session, asked for as
// Chromium asks (it takes br, gzip and deflate) and decoded, against the
// same answer asked for uncompressed, alternating, medians. One row per
// session size: what, ours, reference, ratio, input.
//   node bench/page_history_answer.mjs [PENNORAK_BINARY]
import { request } from 'node:http';
import { brotliDecompressSync, gunzipSync, inflateSync } from 'node:zlib';
import { benchBinary, benchProject, median, runServedBench, seededSessions } from './page_bench.mjs';

const binary = benchBinary('release');
const RUNS = Number(process.env.BENCH_RUNS ?? 15);
const SIZES = [300, 1000];
const CHROMIUM_ACCEPT = 'gzip, deflate, br, zstd';

const bench = benchProject(binary, 'bench-history');
const sessions = seededSessions(bench.cli, bench.dataHome, bench.project.id, SIZES);

// Milliseconds from the request to the decoded body, and the bytes sent.
function fetchOnce(url, sessionId, accept) {
  const body = JSON.stringify({ sessionId });
  const u = new URL(url);
  const t0 = performance.now();
  return new Promise((done, fail) => {
    const req = request(
      { host: u.hostname, port: u.port, method: 'POST', path: `/ipc/list_messages${u.search}`, agent: false,
        headers: { 'Content-Type': 'application/json', 'Accept-Encoding': accept, 'Content-Length': Buffer.byteLength(body) } },
      (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('end', () => {
          const raw = Buffer.concat(parts);
          const coding = res.headers['content-encoding'] ?? '';
          const text = (coding === 'br' ? brotliDecompressSync(raw) : coding === 'gzip' ? gunzipSync(raw) : coding === 'deflate' ? inflateSync(raw) : raw).toString();
          if (res.statusCode !== 200 || !text.startsWith('{')) return fail(new Error(`answer ${res.statusCode}`));
          done({ ms: performance.now() - t0, sent: raw.length, plain: Buffer.byteLength(text), coding: coding || 'none' });
        });
      },
    );
    req.on('error', fail);
    req.end(body);
  });
}

await runServedBench({ binary, ...bench }, async ({ url }) => {
  for (const [i, n] of SIZES.entries()) {
    const id = sessions[i].id;
    for (let w = 0; w < 2; ++w) {
      await fetchOnce(url, id, CHROMIUM_ACCEPT);
      await fetchOnce(url, id, 'identity');
    }
    const a = [];
    const b = [];
    let last;
    for (let r = 0; r < RUNS; ++r) {
      last = await fetchOnce(url, id, CHROMIUM_ACCEPT);
      a.push(last.ms);
      b.push((await fetchOnce(url, id, 'identity')).ms);
    }
    const ma = median(a);
    const mb = median(b);
    console.log(
      `${`served history of ${n} messages, as Chromium asks vs uncompressed`.padEnd(58)} ${`${ma.toFixed(2)} ms`.padStart(12)} ` +
        `${`${mb.toFixed(2)} ms`.padStart(12)} ${(ma / mb).toFixed(2).padStart(7)}  ${(last.plain / 1024).toFixed(0)} KiB, sent ${(last.sent / 1024).toFixed(0)} KiB ${last.coding}`,
    );
  }
});
