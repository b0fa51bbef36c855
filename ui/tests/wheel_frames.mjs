// Wheeling the conversation up from its end, measured: the time between
// frames (median and worst), and from a trace of the browser's own work
// what it styled and laid out (elements restyled, layout objects laid out)
// and how long its main thread was busy.
import { viewAtRest } from './harness.mjs';

const CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline'];

// A trace of the page's renderer while `body` runs: its events.
async function traced(page, body) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  await cdp.send('Tracing.start', { transferMode: 'ReportEvents', traceConfig: { includedCategories: CATEGORIES, recordMode: 'recordAsMuchAsPossible' } });
  try {
    await body();
  } finally {
    const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.end');
    await done;
    await cdp.detach();
  }
  return events;
}

// The renderer's main thread: the thread that ran the page's frames.
function mainThread(events) {
  const counts = new Map();
  for (const e of events) if (e.name === 'UpdateLayoutTree' || e.name === 'Layout' || e.name === 'FunctionCall') counts.set(`${e.pid}:${e.tid}`, (counts.get(`${e.pid}:${e.tid}`) ?? 0) + 1);
  return [...counts].sort((a, b) => b[1] - a[1])[0]?.[0];
}

// What the trace says the main thread did: elements styled and objects laid
// out (in all, and the most in one go), and its busy time in tasks.
export function traceWork(events) {
  const main = mainThread(events);
  const on = events.filter((e) => `${e.pid}:${e.tid}` === main);
  const styled = on.filter((e) => e.name === 'UpdateLayoutTree').map((e) => e.args?.elementCount ?? e.args?.data?.elementCount ?? 0);
  const laid = on.filter((e) => e.name === 'Layout' && e.ph !== 'E').map((e) => e.args?.beginData?.dirtyObjects ?? 0);
  const busy = on.filter((e) => e.name === 'RunTask' && e.ph === 'X').reduce((n, e) => n + (e.dur ?? 0), 0) / 1000;
  const sum = (xs) => xs.reduce((a, b) => a + b, 0);
  return { styled: sum(styled), mostStyled: Math.max(0, ...styled), laidOut: sum(laid), mostLaidOut: Math.max(0, ...laid), busyMs: Math.round(busy) };
}

const twoFrames = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));

// Opens a session from the sidebar and waits until all its text is in the
// page and the view is at rest.
export async function openWhole(page, id, timeout = 120_000) {
  await page.locator(`[data-session-id="${id}"] .session-main`).click();
  await page.locator(`[data-session-id="${id}"].active`).waitFor({ timeout });
  await page.waitForFunction(() => document.querySelector('[data-testid="messages"] .message-row') && !document.querySelector('[data-testid="history-loading"]'), null, { timeout, polling: 100 });
  await viewAtRest(page);
}

// Puts the conversation at its end and the mouse over it, then, with the
// CPU slowed `slowdown`×, wheels up `steps` steps of `delta` pixels: frame
// gaps and the trace's work, per frame.
export async function wheelFromEnd(page, { steps = 30, delta = 300, slowdown = 1 } = {}) {
  const list = page.locator('[data-testid="messages"]');
  const box = await list.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await viewAtRest(page);
  const cdp = await page.context().newCDPSession(page);
  let frames;
  let events;
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
  try {
    events = await traced(page, async () => {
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
      for (let step = 0; step < steps; step += 1) await page.mouse.wheel(0, -delta);
      await twoFrames(page);
      frames = await page.evaluate(() => {
        const w = window.__wheelFrames;
        cancelAnimationFrame(w.id);
        return w.gaps.slice(1).sort((a, b) => a - b);
      });
    });
  } finally {
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    await cdp.detach();
  }
  const work = traceWork(events);
  const n = Math.max(1, frames.length);
  return {
    frames: frames.length,
    p50: frames[Math.floor(frames.length / 2)] ?? 0,
    worst: frames[frames.length - 1] ?? 0,
    ...work,
    styledPerFrame: work.styled / n,
    laidOutPerFrame: work.laidOut / n,
    // What the page holds meanwhile: rows drawn in full, and all its elements.
    drawn: await list.evaluate((el) => el.querySelectorAll('.message-row:not(.far)').length),
    elements: await page.evaluate(() => document.getElementsByTagName('*').length),
    // Boxes the browser checks each frame for coming into view: those laid
    // out only near it, less those within one it skips (away from the view,
    // one screen's margin aside).
    checked: await list.evaluate((el) => {
      const view = el.getBoundingClientRect();
      const skipped = (a) => {
        if (getComputedStyle(a).contentVisibility !== 'auto') return false;
        const r = a.getBoundingClientRect();
        return r.bottom < view.top - view.height || r.top > view.bottom + view.height;
      };
      const lazy = [...el.querySelectorAll('*')].filter((x) => getComputedStyle(x).contentVisibility === 'auto');
      return lazy.filter((x) => {
        for (let a = x.parentElement; a && a !== el; a = a.parentElement) if (skipped(a)) return false;
        return true;
      }).length;
    }),
  };
}
