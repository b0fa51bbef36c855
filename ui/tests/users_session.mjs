// A stored session shaped as users' sessions are: questions of a few lines,
// now and then with a picture or a long pasted document (which shows
// folded); answers with headings, lists, tables and code; tool-call chains
// with their results between a question and its answer.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { seedRows } from './harness.mjs';

// A small opaque PNG of w×h pixels in two colours.
export function pngOf(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y += 1)
    for (let x = 0; x < w; x += 1) raw.set(x < w / 2 ? [40, 110, 200] : [230, 160, 40], y * (w * 3 + 1) + 1 + x * 3);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const question = (n) =>
  [`第 ${n} 轮：请整理第 ${n} 份报告的要点，`, '重点看收入和成本的变化，', n % 3 === 0 ? '再列出需要跟进的风险。' : '结论写在最后。'].join('\n');

const answer = (n) =>
  [
    `## 第 ${n} 份报告的要点`,
    `第 ${n} 份报告共三部分，下面逐条整理。**收入**同比增长 ${n % 17}%，*成本*基本持平。`,
    '### 概况\n\n- 市场概况：需求回暖\n- 财务数据\n  - 收入\n  - 成本\n- 风险提示\n\n1. 核对口径\n2. 补齐附表',
    '| 指标 | 本期 | 上期 | 变化 |\n|---|---|---|---|\n| 收入 | 120 | 100 | +20% |\n| 成本 | 80 | 79 | +1% |\n| 利润 | 40 | 21 | +90% |',
    '```python\nimport pandas as pd\n\ndf = pd.read_excel("报告.xlsx", sheet_name="汇总")\nprint(df.groupby("部门")["收入"].sum())\n```',
    `> 提示：用 \`df.describe()\` 看分布，第 ${n} 份报告的附表另见文件。`,
  ].join('\n\n');

const PASTED_CHARS = 25_000;
const pasted = (n) => {
  let text = `第 ${n} 轮：请读下面这份文档。\n`;
  for (let i = 1; text.length < PASTED_CHARS; i += 1) text += `第${i}行：这一行是粘贴进来的长文档的一部分。\n`;
  return text;
};

// `count` stored messages for session `sessionId` in the data folder, the
// pictures written under the project folder `projectRoot`. Turns are shaped
// by their distance from the end, so that sessions of any length end alike.
export function seedUsersSession(dataHome, projectRoot, sessionId, count) {
  const dir = join(projectRoot, '.cache', 'attachments');
  mkdirSync(dir, { recursive: true });
  const picture = '.cache/attachments/chart.png';
  writeFileSync(join(projectRoot, picture), pngOf(160, 90));
  const turns = [];
  for (let k = 0, stored = 0; stored < count; k += 1) {
    const turn = { long: k % 250 === 60, picture: k % 7 === 3, tools: k % 2 === 1 };
    turns.push(turn);
    stored += turn.tools ? 6 : 2;
  }
  const messages = [];
  turns.reverse().forEach((turn, i) => {
    const n = i + 1;
    messages.push({ role: 'user', content: turn.long ? pasted(n) : question(n), attachments: turn.picture && !turn.long ? [{ path: picture, mime: 'image/png' }] : undefined });
    // A chain of tool calls: a call, its result, a second call, its result.
    if (turn.tools) {
      for (const [k, name] of ['fs_list', 'read_document'].entries()) {
        const id = `call-${sessionId}-${n}-${k}`;
        const args = name === 'fs_list' ? { path: '报告' } : { path: `报告/第${n}份报告.docx` };
        const result = name === 'fs_list' ? { entries: [`第${n}份报告.docx`, '附表.xlsx'] } : { markdown: `# 第 ${n} 份报告\n\n收入 120，成本 80。` };
        messages.push({ role: 'assistant', content: '', reasoning: `先${k === 0 ? '列出文件' : '读报告'}。`, toolCalls: [{ id, name, args, result }] });
        messages.push({ role: 'tool', content: JSON.stringify(result), toolCallId: id });
      }
    }
    messages.push({ role: 'assistant', content: answer(n), reasoning: `先读第 ${n} 份报告。` });
  });
  // The first turn is cut where the count falls, so the end stays whole.
  seedRows(dataHome, sessionId, messages.slice(messages.length - count));
}
