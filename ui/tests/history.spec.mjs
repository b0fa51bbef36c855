// Browser test of opening a long conversation on the serve carrier: a
// session of 1,000 stored messages (written into the store as the backend
// writes them) opens at its newest message in the first frame that shows
// any, with no animated scroll on the way, draws only the messages near the
// view (the page never holds more than a bounded number of elements), keeps
// what is shown in place while rows above it are drawn and measured, and
// stays where the user scrolls to, the oldest message included. With the
// CPU slowed 4×, a session of 5,000 messages says it is loading until its
// last screen shows, then that the rest is, with no task over 200 ms (a
// frozen page, not a speed); the longest task of the other openings is
// printed, not checked. Wheeled thirty steps near the end with the CPU
// slowed 4×, sessions of 5,000 and 300 messages shaped as users' are take
// about as long a frame, and the browser styles and lays out as much per
// frame in both.
//   node tests/history.spec.mjs PENNORAK_BINARY ARTIFACT_DIR
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { STEP_MS, specArgs, check, finish, scratchData, startServer, serveUrl, openBrowser, runFailed, tearDown, pennorakCli, newSession, seedMessages, seedRows, dragThumb, startFrames, stopFrames, viewAtRest } from './harness.mjs';
import { seedUsersSession } from './users_session.mjs';
import { openWhole, wheelFromEnd } from './wheel_frames.mjs';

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
// A long report for an answer (tables, code and formulas all through it and
// at its end), then a pasted document of 40,000 characters.
const reportSession = newSession(cli, project.id, '长报告');
const section = (n) =>
  [
    `## 第 ${n} 节`,
    `本节第 ${n} 段分析收入与成本。`.repeat(8),
    `| 项目 | 第 ${n} 节 |\n|---|---|\n| 收入 | ${n * 3} |`,
    '```js\nconst total = rows.reduce((a, r) => a + r.value, 0);\n```',
    `$$\\sum_{i=1}^{${n}} x_i$$`,
  ].join('\n\n');
const report = [...Array.from({ length: 140 }, (_, i) => section(i + 1)), '## 结论\n\n报告的结论在此。\n\n| 结论 | 值 |\n|---|---|\n| 合计 | 42 |\n\n```python\nprint("结论")\n```\n\n$$E = mc^2$$'].join('\n\n');
let pasted = '';
for (let i = 1; pasted.length < 40_000; i += 1) pasted += `第${i}行：这一行是粘贴进来的长文档的一部分。\n`;
seedRows(dataHome, reportSession.id, [
  { role: 'user', content: '请写一份很长的报告' },
  { role: 'assistant', content: report },
  { role: 'user', content: pasted },
  { role: 'assistant', content: '收到。' },
]);
// Wheeled to the top, a session of 5,000 messages against one of 300.
const wheeled = [300, 5000].map((n) => {
  const session = newSession(cli, project.id, `滚动 ${n}`);
  seedMessages(dataHome, session.id, n, (k) => `第 ${k} 轮：请整理第 ${k} 份报告的要点`);
  return { n, session };
});
// Wheeled near the end, sessions shaped as users' are.
const usersSessions = [300, 5000].map((n) => {
  const session = newSession(cli, project.id, `用户会话 ${n}`);
  seedUsersSession(dataHome, projectRoot, session.id, n);
  return { n, session };
});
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
          far: document.querySelectorAll('.message-row.far').length,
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

const still = () => viewAtRest(page);

// Opening the long session: after the click, every frame that shows
// messages stands at the end; the first shows only a screenful.
async function openLong(how, click) {
  await startSampling();
  await click();
  await page.locator('article.bubble.assistant', { hasText: lastTitle }).waitFor({ timeout: STEP_MS });
  // Frames are sampled until every message's text is in the page.
  const all = await page
    .waitForFunction((n) => document.querySelectorAll('[data-testid="messages"] .message-row').length === n, MESSAGES, { timeout: STEP_MS })
    .then(() => true, () => false);
  await still();
  const { frames, longest } = await stopSampling();
  const away = frames.filter((f) => f.fromEnd > 1);
  check(`${how}: every frame shows the end of the conversation`, frames.length > 0 && away.length === 0, JSON.stringify(away.slice(0, 5)));
  check(`${how}: the first frame draws a screenful, not the whole history`, frames.length > 0 && frames[0].bubbles <= 20, JSON.stringify(frames[0]));
  // The text of the rows away from the view comes after the first frame.
  check(`${how}: the first frame holds the text of the rows near the view only`, frames.length > 0 && frames[0].far < MESSAGES / 4, JSON.stringify(frames[0]));
  check(`${how}: then every message's text is in the page`, all);
  const most = Math.max(...frames.map((f) => f.elements));
  check(`${how}: the page holds at most ${MAX_ELEMENTS} elements`, most <= MAX_ELEMENTS, `${most}`);
  check(`${how}: only the messages near the view are drawn`, frames.every((f) => f.bubbles <= 60), `${Math.max(...frames.map((f) => f.bubbles))} bubbles`);
  const last = page.locator('article.bubble.assistant', { hasText: lastTitle });
  check(`${how}: the newest message is in view`, await last.isVisible() && (await last.boundingBox()).y < page.viewportSize().height);
  console.log(`# ${how}: longest task ${Math.round(longest)} ms over ${frames.length} frames`);
}

try {
  const url = await serveUrl(server);
  ({ browser, page, pageErrors } = await openBrowser(scratch, SIZES[0], { scrollBars: true }));
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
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
    await page.waitForFunction((w) => window.innerWidth === w && document.querySelector('.inspector-tab')?.getBoundingClientRect().width > 0, size.width);
    await still();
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
  // No label is cut at either size, and the model flyout of a new session
  // shows every section whole, or within reach of its own scrolling.
  const cutLabels = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('button, [role="tab"], label, summary, h1, h2, h3, h4, .tab-label')]
        .filter((e) => e.getClientRects().length > 0 && e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible')
        .map((e) => e.textContent.trim().slice(0, 20)),
    );
  const inspectorWidth = () => page.locator('.inspector').evaluate((e) => Math.round(e.getBoundingClientRect().width));
  const separator = page.getByRole('separator', { name: '调整检查器宽度' });
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.waitForFunction((w) => window.innerWidth === w, size.width);
    await still();
    const cut = await cutLabels();
    check(`${size.width} px: no label is cut`, cut.length === 0, JSON.stringify(cut));
  }
  // The inspector at its narrowest: its tabs keep whole labels (the row
  // scrolls where they do not fit), and come back as they were.
  const wide = await inspectorWidth();
  await separator.focus();
  for (let i = 0; i < 30; i += 1) await page.keyboard.press('ArrowRight');
  await still();
  const narrow = await inspectorWidth();
  await page.screenshot({ path: join(artifacts, 'history-narrow-inspector-960x640.png') });
  const narrowCut = await cutLabels();
  const lastTab = await page.locator('.inspector-tab').last().evaluate((t) => {
    t.scrollIntoView({ inline: 'nearest', block: 'nearest' });
    const r = t.getBoundingClientRect();
    const row = t.parentElement.getBoundingClientRect();
    return r.left >= row.left - 1 && r.right <= row.right + 1;
  });
  check('960 px, the inspector at its narrowest: no tab label is cut, every tab in reach', narrow < wide && narrowCut.length === 0 && lastTab, `${wide} px then ${narrow} px, cut ${JSON.stringify(narrowCut)}`);
  for (let i = 0; i < 60 && (await inspectorWidth()) < wide; i += 1) await page.keyboard.press('ArrowLeft');
  await page.locator('.sidebar [aria-label^="在 长会话 新建会话"]').first().click();
  await page.locator('.chat-panel.empty').waitFor({ timeout: STEP_MS });
  for (const size of [...SIZES].reverse()) {
    await page.setViewportSize(size);
    await page.waitForFunction((w) => window.innerWidth === w, size.width);
    await page.locator('#composer-model-trigger').click();
    const flyout = page.locator('.model-flyout');
    await page.waitForFunction(() => {
      const f = document.querySelector('.model-flyout');
      return f && getComputedStyle(f).visibility === 'visible' && f.querySelector('.thinking, h4:last-of-type');
    });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
    await page.screenshot({ path: join(artifacts, `history-model-flyout-${size.width}x${size.height}.png`) });
    const placed = await flyout.evaluate((f) => {
      const box = f.getBoundingClientRect();
      // Whole where the window is high enough for all of it.
      const whole = f.scrollHeight <= f.clientHeight + 1 || box.height >= window.innerHeight - 16;
      const sections = [...f.querySelectorAll('h4, .thinking, .model-list, .provider-grid')].map((e) => {
        e.scrollIntoView({ block: 'nearest' });
        const r = e.getBoundingClientRect();
        const b = f.getBoundingClientRect();
        return { what: e.tagName === 'H4' ? e.textContent : e.className, whole: r.top >= b.top - 1 && r.bottom <= b.bottom + 1 && r.bottom <= window.innerHeight };
      });
      f.scrollTop = 0;
      return { top: Math.round(box.top), bottom: Math.round(box.bottom), height: window.innerHeight, whole, sections };
    });
    const reach = placed.sections.every((x) => x.whole) && placed.sections.some((x) => x.what === '思考');
    check(`${size.width} px: the model flyout stands whole within the window, every section in reach`, placed.top >= 0 && placed.bottom <= placed.height && placed.whole && reach, JSON.stringify(placed));
    const cut = await cutLabels();
    check(`${size.width} px: with the model flyout open, no label is cut`, cut.length === 0, JSON.stringify(cut));
    await page.keyboard.press('Escape');
    await flyout.waitFor({ state: 'detached' });
  }
  await page.setViewportSize(SIZES[0]);
  await page.locator(`[data-session-id="${longSession.id}"] .session-main`).click();
  await page.locator(`[data-session-id="${longSession.id}"].active`).waitFor({ timeout: STEP_MS });
  const codeBg = await page.locator('.md p code').last().evaluate((c) => getComputedStyle(c).backgroundColor);
  check('inline code has a background', codeBg !== 'rgba(0, 0, 0, 0)', codeBg);
  await page.setViewportSize(SIZES[0]);

  // From another session and back.
  await page.locator(`[data-session-id="${shortSession.id}"] .session-main`).click();
  await page.getByText('短会话第 2 个问题').waitFor({ timeout: STEP_MS });
  await openLong('switching back to it', () => page.locator(`[data-session-id="${longSession.id}"] .session-main`).click());

  const list = page.locator('[data-testid="messages"]');
  const box = await list.boundingBox();
  const settled = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
  const atEnd = async () => {
    // Rows measured on the way may move the end: again until it holds.
    await page.waitForFunction(
      () => {
        const el = document.querySelector('[data-testid="messages"]');
        el.scrollTo({ top: el.scrollHeight });
        return el.scrollHeight - el.scrollTop - el.clientHeight <= 1;
      },
      null,
      { polling: 'raf' },
    );
    await still();
  };
  const midOf = (i) => `${longSession.id}-m${i}`;
  const indexOf = (mid) => Number(mid.slice(mid.lastIndexOf('-m') + 2));
  // The first row in view and where it stands from the top of the list.
  const inView = () =>
    list.evaluate((el) => {
      const top = el.getBoundingClientRect().top;
      const row = [...el.querySelectorAll('.message-row')].find((r) => r.getBoundingClientRect().bottom > top + 40);
      return row ? { key: row.dataset.key ?? row.dataset.mid, at: Math.round(row.getBoundingClientRect().top - top) } : null;
    });
  const answersIn = (text) => new Set([...text.matchAll(/第 (\d+) 份报告共三部分/g)].map((m) => m[1])).size;

  // Scrolled up with the wheel, a row above the one in view grows (its
  // reasoning opens, as an image that loads would): the row in view stays
  // where it is.
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 12; i += 1) await page.mouse.wheel(0, -400);
  await still();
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
  await still();
  const after = await inView();
  check('a row above the one in view grows', grown !== null && grown.to > grown.from, JSON.stringify(grown));
  check('scrolled up, the row in view stays where it is while a row above it grows', before !== null && JSON.stringify(before) === JSON.stringify(after), `${JSON.stringify(before)} then ${JSON.stringify(after)}`);
  const drawnNow = await page.locator('article.bubble').count();
  check('scrolled up, only the messages near the view are drawn in full', drawnNow <= 60, `${drawnNow} bubbles`);

  // The oldest message is there to scroll to, and the view stays put.
  await list.evaluate((el) => el.scrollTo({ top: 0 }));
  await still();
  const top = await list.evaluate((el) => el.scrollTop);
  check('scrolled to the top, the first message shows and the view stays there', top === 0 && (await page.getByText(firstText).isVisible()), `scrollTop ${top}`);

  // The scroll bar's thumb, dragged with the mouse, reaches both ends, and
  // the view shows messages all the way.
  await atEnd();
  await startFrames(page);
  const up = await dragThumb(page, 'top');
  const upFrames = await stopFrames(page);
  check('the thumb dragged past the top reaches the first message', up.top <= 1 && (await page.getByText(firstText).isVisible()), JSON.stringify(up));
  check('dragging the thumb up, no frame shows a blank view', upFrames.blank === 0, JSON.stringify(upFrames));
  await startFrames(page);
  const down = await dragThumb(page, 'bottom');
  const downFrames = await stopFrames(page);
  check('the thumb dragged past the bottom reaches the end', down.fromEnd <= 1, JSON.stringify(down));
  check('dragging the thumb down, no frame shows a blank view', downFrames.blank === 0, JSON.stringify(downFrames));

  // The browser's find finds an early answer's words, drawn or not.
  await atEnd();
  const found = await page.evaluate(() => {
    getSelection().removeAllRanges();
    const hit = window.find('第 5 份报告共三部分', false, false, true);
    return { hit, mid: getSelection().anchorNode?.parentElement?.closest('.message-row')?.dataset.mid ?? null };
  });
  check("the browser's find finds the fifth answer's words at the end of the session", found.hit && found.mid === midOf(9), JSON.stringify(found));

  // Selection and copy across messages: a click in the last answer, six
  // screens up, Shift+click; a press dragged to the top edge; Ctrl+A, Ctrl+C.
  await atEnd();
  const lastAnswer = page.locator('article.bubble.assistant p', { hasText: `第 ${MESSAGES / 2} 份报告共三部分` });
  await lastAnswer.click();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < (6 * box.height) / 400; i += 1) await page.mouse.wheel(0, -400);
  await still();
  const far = await inView();
  const target = page.locator(`.message-row[data-mid="${far.key.split('#')[0]}"] ~ .message-row:not(.far) article.bubble.assistant p`).first();
  const targetMid = await target.evaluate((p) => p.closest('.message-row').dataset.mid);
  await target.click({ modifiers: ['Shift'] });
  const spanned = await page.evaluate(() => getSelection().toString());
  // The answer clicked in starts before the click.
  const spannedWant = (MESSAGES - 1 - indexOf(targetMid)) / 2;
  check('Shift+click six screens up selects every answer between', answersIn(spanned) >= spannedWant && spanned.includes(`第 ${MESSAGES / 2} 份报告共三部分`), `${answersIn(spanned)} of ${spannedWant} answers, ${spanned.length} characters`);

  await atEnd();
  // The press lands in the lowest answer paragraph in view.
  const startBox = await list.evaluate((el) => {
    getSelection().removeAllRanges();
    const view = el.getBoundingClientRect();
    const ps = [...el.querySelectorAll('article.bubble.assistant p')].filter((p) => p.textContent.includes('份报告共三部分'));
    const b = ps.map((p) => p.getBoundingClientRect()).filter((r) => r.top > view.top && r.bottom < view.bottom).pop();
    return { x: b.left, y: b.top, height: b.height };
  });
  await page.mouse.move(startBox.x + 20, startBox.y + startBox.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + 40, { steps: 5 });
  const pressedAt = await list.evaluate((el) => el.scrollTop);
  await page.mouse.move(box.x + box.width / 2, box.y + 3, { steps: 5 });
  // Held at the edge, the view scrolls up by itself: three screens and more.
  await page
    .waitForFunction((from) => {
      const el = document.querySelector('[data-testid="messages"]');
      return el.scrollTop <= from - 3 * el.clientHeight || el.scrollTop === 0;
    }, pressedAt, { timeout: 20_000 })
    .catch(() => {});
  await page.mouse.up();
  const reached = await inView();
  const dragged = await page.evaluate(() => getSelection().toString());
  const draggedWant = Math.floor((MESSAGES - 3 - indexOf(reached.key.split('#')[0])) / 2);
  check('a selection dragged to the top edge holds every answer the view passed', draggedWant >= 2 && answersIn(dragged) >= draggedWant, `${answersIn(dragged)} of ${draggedWant} answers, ${dragged.length} characters, reached ${JSON.stringify(reached)}`);

  await list.click({ position: { x: box.width / 2, y: 4 } });
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Control+c');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check('Ctrl+A, Ctrl+C copies every answer', answersIn(copied) === MESSAGES / 2, `${answersIn(copied)} of ${MESSAGES / 2}`);

  // Reading by keyboard from a focused element in the last answer: PageUp
  // keeps going when its row is drawn no longer, and Home and End go to the
  // ends of the conversation.
  await atEnd();
  await page.locator('article.bubble.assistant details.reasoning summary').last().focus();
  const from = await list.evaluate((el) => el.scrollTop);
  for (let i = 0; i < 40; i += 1) await page.keyboard.press('PageUp');
  await still();
  const paged = await list.evaluate((el, start) => ({ moved: start - el.scrollTop, view: el.clientHeight, inList: el.contains(document.activeElement) }), from);
  check('40× PageUp from a focused row reads 40 screens up', paged.moved >= 30 * paged.view, JSON.stringify(paged));
  check('the focus stays in the conversation', paged.inList, JSON.stringify(paged));
  await page.keyboard.press('Home');
  await page.waitForFunction(() => document.querySelector('[data-testid="messages"]').scrollTop <= 1, null, { timeout: 10_000 }).catch(() => {});
  await still();
  const home = await list.evaluate((el) => el.scrollTop);
  check('Home goes to the first message', home <= 1, `scrollTop ${home}`);
  await page.keyboard.press('End');
  await page
    .waitForFunction(() => {
      const el = document.querySelector('[data-testid="messages"]');
      return el.scrollHeight - el.scrollTop - el.clientHeight <= 1;
    }, null, { timeout: 10_000 })
    .catch(() => {});
  await still();
  const end = await list.evaluate((el) => Math.round(el.scrollHeight - el.scrollTop - el.clientHeight));
  check('End goes to the last message', end <= 1, `${end} px from the end`);

  // A long answer draws as Markdown everywhere, in pieces near the view,
  // never folded; a long pasted text folds, and unfolding it keeps its start
  // where it was.
  await page.locator(`[data-session-id="${reportSession.id}"] .session-main`).click();
  await page.getByText('收到。').waitFor({ timeout: STEP_MS });
  const reportMid = `${reportSession.id}-m1`;
  const pastedMid = `${reportSession.id}-m2`;
  await list.evaluate((el) => el.scrollTo({ top: 0 }));
  await still();
  await page.locator(`.message-row[data-mid="${reportMid}"]`).first().evaluate((r) => r.scrollIntoView());
  await still();
  await page.locator(`.message-row[data-mid="${reportMid}"] article.bubble`).first().waitFor();
  const head = await page.locator(`.message-row[data-mid="${reportMid}"]:not(.far)`).evaluateAll((rows) => ({
    rows: rows.length,
    tables: rows.reduce((n, r) => n + r.querySelectorAll('table').length, 0),
    code: rows.reduce((n, r) => n + r.querySelectorAll('pre code.hljs').length, 0),
    math: rows.reduce((n, r) => n + r.querySelectorAll('.katex').length, 0),
  }));
  check('the start of a long answer draws its tables, code and formulas', head.tables > 0 && head.code > 0 && head.math > 0, JSON.stringify(head));
  const pieces = await page.locator(`.message-row[data-mid="${reportMid}"]`).count();
  check('a long answer is laid out in pieces', pieces > 3, `${pieces} pieces`);
  await page.locator(`.message-row[data-mid="${reportMid}"]`).last().evaluate((r) => r.scrollIntoView({ block: 'end' }));
  await still();
  const tail = page.locator(`.message-row[data-mid="${reportMid}"]:not(.far)`).last();
  const ending = await tail.evaluate((r) => ({ text: r.textContent.includes('报告的结论在此'), table: r.querySelectorAll('table').length, code: r.querySelectorAll('pre code.hljs').length, math: r.querySelectorAll('.katex').length }));
  check('the end of a long answer draws as Markdown too', ending.text && ending.table > 0 && ending.code > 0 && ending.math > 0, JSON.stringify(ending));
  check('no answer is folded', (await page.locator('article.bubble.assistant .fold-toggle').count()) === 0);
  const toggle = page.locator(`.message-row[data-mid="${pastedMid}"] .fold-toggle`);
  check('a long pasted text is folded', (await toggle.count()) === 1 && /展开全文/.test(await toggle.textContent()));
  // Unfolded and folded again, by keyboard and by mouse: the focus stays on
  // the toggle, which stays where it stood, in view.
  await toggle.evaluate((b) => b.scrollIntoView({ block: 'center' }));
  await still();
  const toggleAt = () =>
    toggle.evaluate((b) => {
      const view = b.closest('[data-testid="messages"]').getBoundingClientRect();
      const r = b.getBoundingClientRect();
      return { top: Math.round(r.top - view.top), inView: r.top >= view.top && r.bottom <= view.bottom, focused: document.activeElement === b, text: b.textContent, expanded: b.getAttribute('aria-expanded') };
    });
  for (const [how, act] of [
    ['Enter', async () => {
      await toggle.focus();
      await page.keyboard.press('Enter');
    }],
    ['a click', async () => {
      const b = await toggle.boundingBox();
      await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
    }],
  ]) {
    for (const [step, want] of [['unfolds', 'true'], ['folds', 'false']]) {
      const from = await toggleAt();
      await act();
      await page.waitForFunction((w) => document.querySelector('.fold-toggle')?.getAttribute('aria-expanded') === w, want, { timeout: 10_000 }).catch(() => {});
      await still();
      const to = await toggleAt();
      check(`${how} on the fold toggle ${step} the message, the focus stays on the toggle, in view where it stood`, to.expanded === want && to.focused && to.inView && Math.abs(to.top - from.top) <= 1, `${JSON.stringify(from)} then ${JSON.stringify(to)}`);
      if (how === 'Enter' && step === 'unfolds') {
        const unfoldedRows = await page.locator(`.message-row[data-mid="${pastedMid}"]`).evaluateAll((rows) => ({ n: rows.length, text: rows.map((r) => r.textContent).join('') }));
        check('unfolded, the whole text is there, in pieces', unfoldedRows.n > 1 && unfoldedRows.text.replace(/\s/g, '').includes(pasted.replace(/\s/g, '').slice(-2000)), `${unfoldedRows.n} rows`);
      }
    }
  }
  // Opened with the CPU slowed 4×, a session of 5,000 messages says it is
  // loading from the click on, shows its last screen with a sign that the
  // rest is coming, then holds every message, and no task takes 200 ms.
  const big = wheeled.find((w) => w.n === 5000).session;
  const bigLast = `第 ${5000 / 2} 份报告的要点`;
  await page.locator(`[data-session-id="${shortSession.id}"] .session-main`).click();
  await page.getByText('短会话第 2 个问题').waitFor({ timeout: STEP_MS });
  await still();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  let opening;
  try {
    await page.evaluate((lastTitle) => {
      window.__opening = [];
      window.__since = performance.now();
      const sample = () => {
        const list = document.querySelector('[data-testid="messages"]');
        const bubbles = list ? [...list.querySelectorAll('article.bubble')] : [];
        if (!bubbles.some((b) => b.textContent.includes('短会话'))) {
          const view = list?.getBoundingClientRect();
          const last = bubbles.length > 0 ? bubbles[bubbles.length - 1] : null;
          const box = last?.getBoundingClientRect();
          window.__opening.push({
            bubbles: bubbles.length,
            sign: document.querySelector('[data-testid="history-loading"]')?.textContent ?? null,
            greeting: document.querySelector('.greeting') !== null,
            lastInView: !!last && last.textContent.includes(lastTitle) && box.bottom > view.top && box.top < view.bottom,
          });
        }
        window.__sampling = requestAnimationFrame(sample);
      };
      window.__sampling = requestAnimationFrame(sample);
    }, bigLast);
    await page.locator(`[data-session-id="${big.id}"] .session-main`).click();
    // Polled now and then: counting the rows at every frame would load the page.
    await page.waitForFunction(
      () => !document.querySelector('[data-testid="history-loading"]') && document.querySelectorAll('[data-testid="messages"] .message-row').length === 5000,
      null,
      { polling: 250, timeout: STEP_MS },
    ).catch(() => {});
    opening = await page.evaluate(() => {
      cancelAnimationFrame(window.__sampling);
      const longest = Math.max(0, ...window.__tasks.filter((t) => t.startTime >= window.__since).map((t) => t.duration));
      return { frames: window.__opening, longest, rows: document.querySelectorAll('[data-testid="messages"] .message-row').length };
    });
  } finally {
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    await cdp.detach();
  }
  const shownAt = opening.frames.findIndex((f) => f.bubbles > 0);
  const waiting = opening.frames.slice(0, Math.max(0, shownAt));
  const first = opening.frames[shownAt];
  check('opening 5,000 messages slowed 4×: until its messages show, every frame says they are loading', shownAt >= 0 && waiting.every((f) => f.sign === '正在加载消息…' && !f.greeting), JSON.stringify(waiting.filter((f) => f.sign !== '正在加载消息…' || f.greeting).slice(0, 3)));
  check('opening 5,000 messages slowed 4×: the first frame with messages shows the last one, and that the rest is loading', first?.lastInView && first.sign === '正在加载更早的消息…', JSON.stringify(first));
  check('opening 5,000 messages slowed 4×: then every message is in the page and the sign is gone', opening.rows === 5000, `${opening.rows} rows`);
  check('opening 5,000 messages slowed 4×: no task takes over 200 ms', opening.longest <= 200, `${Math.round(opening.longest)} ms`);
  console.log(`# opening 5,000 messages slowed 4×: longest task ${Math.round(opening.longest)} ms, messages after ${shownAt} frames`);

  // Wheeled to its first message, a session of 5,000 messages takes each
  // step about as a session of 300 does, and keeps laid out only the runs
  // of rows near the view, not all those it passed.
  const wheels = [];
  for (const { n, session } of wheeled) {
    await page.locator(`[data-session-id="${session.id}"] .session-main`).click();
    await page.waitForFunction((count) => document.querySelectorAll('[data-testid="messages"] .message-row').length === count, n, { timeout: STEP_MS });
    await still();
    const at = await list.boundingBox();
    await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
    const t0 = Date.now();
    let steps = 0;
    for (; steps < 3000; steps += 1) {
      await page.mouse.wheel(0, -3000);
      if (steps % 5 === 4 && (await list.evaluate((el) => el.scrollTop === 0))) break;
    }
    const ms = Date.now() - t0;
    await still();
    const arrived = await page.getByText(firstText).isVisible();
    const laidOut = await list.evaluate((el) => [...el.querySelectorAll('.far-run')].filter((r) => r.style.contentVisibility === 'visible').length);
    wheels.push({ n, steps, ms, perStep: Math.round(ms / Math.max(1, steps)), laidOut, arrived });
  }
  const [short, long] = wheels;
  check('wheeled, a session of 300 and one of 5,000 messages reach their first message', short.arrived && long.arrived, JSON.stringify(wheels));
  check('a wheel step in 5,000 messages takes at most twice as long as in 300', long.perStep <= 2 * short.perStep, JSON.stringify(wheels));
  check('wheeled to the top of 5,000 messages, the runs laid out are as few as in 300', long.laidOut <= 2 * short.laidOut + 2, JSON.stringify(wheels));

  // Thirty wheel steps near the end with the CPU slowed 4×, 5,000 messages
  // against 300 in one run, each measured twice and the better kept: the
  // bounds stand a loaded machine (the bench carries the exact ratio); what
  // the browser styles and lays out per frame, and the rows drawn in full,
  // are what the view near the end needs, whatever came before it.
  const nearEnd = {};
  for (let run = 0; run < 2; run += 1) {
    for (const { n, session } of usersSessions) {
      await openWhole(page, session.id, STEP_MS);
      const got = await wheelFromEnd(page, { slowdown: 4 });
      const had = nearEnd[n];
      nearEnd[n] = had ? Object.fromEntries(Object.keys(got).map((k) => [k, Math.min(had[k], got[k])])) : got;
    }
  }
  const [few, many] = [nearEnd[300], nearEnd[5000]];
  const wheelDetail = JSON.stringify({ 300: few, 5000: many });
  check('wheeling near the end slowed 4×: the median frame at 5,000 messages is about that at 300', many.p50 <= 2 * few.p50 + 34, wheelDetail);
  check('wheeling near the end slowed 4×: the worst frame at 5,000 messages is about that at 300', many.worst <= 3 * few.worst + 150, wheelDetail);
  check('wheeling near the end: the browser styles and lays out no more per frame at 5,000 messages than at 300', many.styledPerFrame <= 1.3 * few.styledPerFrame + 5 && many.laidOutPerFrame <= 1.3 * few.laidOutPerFrame + 10, wheelDetail);
  check('wheeling near the end: no one style or layout pass at 5,000 messages takes in more than at 300', many.mostStyled <= 1.3 * few.mostStyled + 20 && many.mostLaidOut <= 1.3 * few.mostLaidOut + 40, wheelDetail);
  check('wheeling near the end: as many rows are drawn in full at 5,000 messages as at 300', many.drawn <= few.drawn + 5, wheelDetail);
  // Every run of far rows checked for coming into view at each frame is
  // work that grows with the session; a few groups of them is not (the
  // runs of the two groups about the view, at most 32, may add to them).
  check('wheeling near the end: the browser checks a few groups of rows per frame, not every run', many.checked <= few.checked + 42, wheelDetail);
  console.log(`# wheeling near the end slowed 4×: frame p50 ${many.p50.toFixed(1)} against ${few.p50.toFixed(1)} ms, worst ${many.worst.toFixed(1)} against ${few.worst.toFixed(1)} ms`);

  check('no script errors on the page', pageErrors.length === 0, pageErrors.join('; '));
} catch (e) {
  await runFailed(e, page, join(artifacts, 'history-failure.png'));
} finally {
  await tearDown(browser, server, scratch);
}

finish();
