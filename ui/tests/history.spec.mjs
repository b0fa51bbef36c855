// Browser test of opening a long conversation on the serve carrier: a
// session of 1,000 stored messages (written into the store as the backend
// writes them) opens at its newest message in the first frame that shows
// any, with no animated scroll on the way, draws only the messages near the
// view (the page never holds more than a bounded number of elements), keeps
// what is shown in place while rows above it are drawn and measured, and
// stays where the user scrolls to, the oldest message included. The longest
// task of each opening is printed, not checked: timing belongs to
// benchmarks.
//   node tests/history.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { STEP_MS, specArgs, check, finish, scratchData, startServer, serveUrl, openBrowser, runFailed, tearDown, pennorakCli, newSession, seedMessages } from './harness.mjs';

const { binary, artifacts } = specArgs('tests/history.spec.mjs');
const MESSAGES = 1000;
// Far more than the rows near the view take, far fewer than all of them.
const MAX_ELEMENTS = 60_000;
const SIZES = [
  { width: 1440, height: 900 },
  { width: 960, height: 640 },
];

const { scratch, dataHome, env } = scratchData('history');
const projectRoot = join(scratch, '长会话');
mkdirSync(projectRoot);
mkdirSync(artifacts, { recursive: true });
const cli = pennorakCli(binary, env);

const project = cli('create_project', { req: { name: '长会话', root_path: projectRoot } });
const shortSession = newSession(cli, project.id, '短会话');
const longSession = newSession(cli, project.id, '长会话');

seedMessages(dataHome, shortSession.id, 4, (n) => `短会话第 ${n} 个问题`);
seedMessages(dataHome, longSession.id, MESSAGES, (n) => `第 ${n} 轮：请整理第 ${n} 份报告的要点`);
const firstText = '第 1 轮：请整理第 1 份报告的要点';
const lastTitle = `第 ${MESSAGES / 2} 份报告的要点`;

const server = startServer(binary, env);
let browser;
let page;
let pageErrors;

// Every frame from now on: how many bubbles are drawn and how far the
// message list stands from its end. Long tasks are collected all along.
const startSampling = () =>
  page.evaluate(() => {
    window.__frames = [];
    window.__since = performance.now();
    const sample = () => {
      const list = document.querySelector('[data-testid="messages"]');
      const bubbles = document.querySelectorAll('article.bubble');
      // Frames that still show the other session's few messages are left out.
      if (list && bubbles.length > 0 && !bubbles[0].textContent.includes('短会话')) {
        window.__frames.push({
          bubbles: bubbles.length,
          elements: document.getElementsByTagName('*').length,
          fromEnd: Math.round(list.scrollHeight - list.scrollTop - list.clientHeight),
        });
      }
      window.__sampling = requestAnimationFrame(sample);
    };
    window.__sampling = requestAnimationFrame(sample);
  });
const stopSampling = () =>
  page.evaluate(() => {
    cancelAnimationFrame(window.__sampling);
    const longest = Math.max(0, ...window.__tasks.filter((t) => t.startTime >= window.__since).map((t) => t.duration));
    return { frames: window.__frames, longest };
  });

// Opening the long session: after the click, every frame that shows
// messages stands at the end; the first shows only a screenful.
async function openLong(how, click) {
  await startSampling();
  await click();
  await page.locator('article.bubble.assistant', { hasText: lastTitle }).waitFor({ timeout: STEP_MS });
  await page.waitForTimeout(500);
  const { frames, longest } = await stopSampling();
  const away = frames.filter((f) => f.fromEnd > 1);
  check(`${how}: every frame shows the end of the conversation`, frames.length > 0 && away.length === 0, JSON.stringify(away.slice(0, 5)));
  check(`${how}: the first frame draws a screenful, not the whole history`, frames.length > 0 && frames[0].bubbles <= 20, JSON.stringify(frames[0]));
  const most = Math.max(...frames.map((f) => f.elements));
  check(`${how}: the page holds at most ${MAX_ELEMENTS} elements`, most <= MAX_ELEMENTS, `${most}`);
  check(`${how}: only the messages near the view are drawn`, frames.every((f) => f.bubbles <= 60), `${Math.max(...frames.map((f) => f.bubbles))} bubbles`);
  const last = page.locator('article.bubble.assistant', { hasText: lastTitle });
  check(`${how}: the newest message is in view`, await last.isVisible() && (await last.boundingBox()).y < page.viewportSize().height);
  console.log(`# ${how}: longest task ${Math.round(longest)} ms over ${frames.length} frames`);
}

try {
  const url = await serveUrl(server);
  ({ browser, page, pageErrors } = await openBrowser(scratch, SIZES[0]));
  await page.addInitScript(() => {
    window.__tasks = [];
    try {
      new PerformanceObserver((list) => {
        window.__tasks.push(...list.getEntries());
      }).observe({ type: 'longtask', buffered: true });
    } catch {
      // no long-task timing in this browser
    }
  });
  await page.goto(url);
  await page.locator('nav.sidebar').waitFor({ timeout: STEP_MS });

  // The project opens on its most recent session, the long one.
  await openLong('opening the project', () => page.getByRole('button', { name: /长会话/ }).first().click());
  await page.locator(`[data-session-id="${longSession.id}"].active`).waitFor({ timeout: STEP_MS });
  // Small finish at both sizes: one row of inspector tabs, the composer's
  // hint on one line, the whole model summary (and a tooltip), inline code
  // on a background.
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(artifacts, `history-opened-${size.width}x${size.height}.png`) });
    const tabRows = await page.locator('.inspector-tab').evaluateAll((tabs) => new Set(tabs.map((t) => Math.round(t.getBoundingClientRect().top))).size);
    check(`${size.width} px: the inspector's tabs sit in one row`, tabRows === 1, `${tabRows} rows`);
    const hint = await page.locator('textarea.composer-input').evaluate((box) => {
      const probe = document.createElement('span');
      const style = getComputedStyle(box, '::placeholder');
      probe.style.font = style.font;
      probe.style.whiteSpace = 'nowrap';
      probe.textContent = box.placeholder;
      document.body.append(probe);
      const width = probe.getBoundingClientRect().width;
      probe.remove();
      const pad = parseFloat(getComputedStyle(box).paddingLeft) + parseFloat(getComputedStyle(box).paddingRight);
      return { width: Math.ceil(width), room: Math.floor(box.clientWidth - pad) };
    });
    check(`${size.width} px: the composer's hint fits on one line`, hint.width <= hint.room, JSON.stringify(hint));
    const model = await page.locator('#composer-model-trigger').evaluate((b) => ({ cut: b.scrollWidth > b.clientWidth, title: b.title }));
    check(`${size.width} px: the model summary is whole and has a tooltip`, !model.cut && model.title !== '', JSON.stringify(model));
  }
  const codeBg = await page.locator('.md p code').last().evaluate((c) => getComputedStyle(c).backgroundColor);
  check('inline code has a background', codeBg !== 'rgba(0, 0, 0, 0)', codeBg);
  await page.setViewportSize(SIZES[0]);

  // From another session and back.
  await page.locator(`[data-session-id="${shortSession.id}"] .session-main`).click();
  await page.getByText('短会话第 2 个问题').waitFor({ timeout: STEP_MS });
  await openLong('switching back to it', () => page.locator(`[data-session-id="${longSession.id}"] .session-main`).click());

  // Scrolled up with the wheel, a row above the one in view grows (its
  // reasoning opens, as an image that loads would): the row in view stays
  // where it is.
  const list = page.locator('[data-testid="messages"]');
  const box = await list.boundingBox();
  const settled = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 12; i += 1) await page.mouse.wheel(0, -400);
  await page.waitForTimeout(300);
  const inView = () =>
    list.evaluate((el) => {
      const top = el.getBoundingClientRect().top;
      const row = [...el.querySelectorAll('.message-row')].find((r) => r.getBoundingClientRect().bottom > top + 40);
      return row ? { key: row.dataset.key ?? row.dataset.mid, at: Math.round(row.getBoundingClientRect().top - top) } : null;
    });
  const before = await inView();
  const grown = await list.evaluate((el, key) => {
    const rows = [...el.querySelectorAll('.message-row:not(.far)')];
    const at = rows.findIndex((r) => (r.dataset.key ?? r.dataset.mid) === key);
    const above = rows.slice(0, Math.max(0, at)).reverse().find((r) => r.querySelector('details.reasoning'));
    if (!above) return null;
    const h = above.getBoundingClientRect().height;
    above.querySelector('details.reasoning').open = true;
    return { key: above.dataset.key ?? above.dataset.mid, from: h, to: above.getBoundingClientRect().height };
  }, before?.key);
  await settled();
  await page.waitForTimeout(100);
  const after = await inView();
  check('a row above the one in view grows', grown !== null && grown.to > grown.from, JSON.stringify(grown));
  check('scrolled up, the row in view stays where it is while a row above it grows', before !== null && JSON.stringify(before) === JSON.stringify(after), `${JSON.stringify(before)} then ${JSON.stringify(after)}`);
  const drawnNow = await page.locator('article.bubble').count();
  check('scrolled up, still only the messages near the view are drawn', drawnNow <= 60, `${drawnNow} bubbles`);

  // The oldest message is there to scroll to, and the view stays put.
  await list.evaluate((el) => el.scrollTo({ top: 0 }));
  await page.waitForTimeout(500);
  const top = await page.locator('[data-testid="messages"]').evaluate((el) => el.scrollTop);
  check('scrolled to the top, the first message shows and the view stays there', top === 0 && (await page.getByText(firstText).isVisible()), `scrollTop ${top}`);
  check('no script errors on the page', pageErrors.length === 0, pageErrors.join('; '));
} catch (e) {
  await runFailed(e, page, join(artifacts, 'history-failure.png'));
} finally {
  await tearDown(browser, server, scratch);
}

finish();
