// The program's own Markdown module: front matter, rendering through the
// global `marked` with our renderer rules, and HTML post-processing.
import matterLib from 'gray-matter';
import hljs from 'highlight.js/lib/core';
import python from 'highlight.js/lib/languages/python';
import javascript from 'highlight.js/lib/languages/javascript';
import typescript from 'highlight.js/lib/languages/typescript';
import rust from 'highlight.js/lib/languages/rust';
import bash from 'highlight.js/lib/languages/bash';
import sql from 'highlight.js/lib/languages/sql';
import json from 'highlight.js/lib/languages/json';
import yaml from 'highlight.js/lib/languages/yaml';
import xml from 'highlight.js/lib/languages/xml';
import css from 'highlight.js/lib/languages/css';
import markdown from 'highlight.js/lib/languages/markdown';

const RESUME_SECTION_COLS_MIN_CHARS = 80;

for (const [name, grammar] of [
  ['python', python], ['javascript', javascript], ['js', javascript], ['typescript', typescript],
  ['ts', typescript], ['rust', rust], ['bash', bash], ['sh', bash], ['sql', sql], ['json', json],
  ['yaml', yaml], ['yml', yaml], ['html', xml], ['xml', xml], ['css', css], ['markdown', markdown],
  ['md', markdown],
]) {
  hljs.registerLanguage(name, grammar);
}

let markedReady = false;
let codeHighlightEnabled = true;

// Front matter written in JavaScript would run model-written code: refused.
const JS_REFUSED = 'JavaScript front matter is not allowed; use YAML or JSON';
class FrontMatterRefused extends Error {}
const refuseJs = {
  parse() { throw new FrontMatterRefused(JS_REFUSED); },
  stringify() { throw new FrontMatterRefused(JS_REFUSED); },
};
const MATTER_OPTIONS = { engines: { js: refuseJs, javascript: refuseJs } };

function escapeCode(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function stripBom(s) { return s.charCodeAt(0) === 0xfeff ? s.slice(1) : s; }

function looksLikeFrontMatter(content) {
  const t = stripBom(content).replace(/^\s+/, '');
  return t.startsWith('---') || /^marp:\s/i.test(t);
}

function normaliseContent(content) {
  let t = stripBom(content).replace(/^\s+/, '');
  if (t.startsWith('---')) {
    const end = t.indexOf('\n---', 3);
    if (end >= 0) {
      t = t.slice(end + 4);
      if (t.startsWith('\n')) t = t.slice(1);
    }
  }
  const noBom = stripBom(t);
  if (/^---\s*\n(?!\s*[\w-]+\s*:)/.test(noBom)) t = noBom.replace(/^---\s*\n+/, '');
  return t.replace(/^\s+/, '');
}

function simpleScalar(v) {
  const m = /^"(.*)"$/.exec(v) || /^'(.*)'$/.exec(v);
  if (m) return m[1];
  if (v === 'true') return true;
  if (v === 'false') return false;
  if (/^-?\d+$/.test(v)) return parseInt(v, 10);
  return v;
}

function simpleMatter(text) {
  const end = text.startsWith('---') ? text.indexOf('\n---', 3) : -1;
  if (end < 0) return { data: {}, content: text };
  const fm = text.slice(3, end).trim();
  let content = text.slice(end + 4);
  if (content.startsWith('\n')) content = content.slice(1);
  const data = {};
  for (const line of fm.split('\n')) {
    const m = /^([\w-]+):\s*(.*)$/.exec(line);
    if (m) data[m[1]] = simpleScalar(m[2].trim());
  }
  return { data, content };
}

function matter(text) {
  text = String(text ?? '');
  try {
    const r = matterLib(text, MATTER_OPTIONS);
    const data = r && r.data;
    if (data && typeof data === 'object' && Object.keys(data).length > 0 && !looksLikeFrontMatter(r.content))
      return { data, content: normaliseContent(r.content) };
  } catch (e) {
    if (e instanceof FrontMatterRefused) throw e;
  }
  const s = simpleMatter(text);
  return { data: s.data, content: normaliseContent(s.content) };
}

function requireMarked() {
  const m = globalThis.marked;
  if (!m || typeof m.parse !== 'function') throw new Error('marked global required before MarkdownConvert');
  return m;
}

function configureMarked() {
  const m = requireMarked();
  if (markedReady) return m;
  m.use({
    gfm: true,
    breaks: false,
    renderer: {
      table(token) {
        const html = m.Renderer.prototype.table.call(this, token);
        return '<div class="table-wrap">' + html + '</div>';
      },
      code(token) {
        const text = token.text ?? '';
        const lang = (token.lang ?? '').trim();
        const lower = lang.toLowerCase();
        if (lower === 'mermaid') return '<pre><code class="language-mermaid">' + escapeCode(text) + '</code></pre>\n';
        if (!codeHighlightEnabled) {
          const cls = lower ? ' class="language-' + lower + '"' : '';
          return '<pre><code' + cls + '>' + escapeCode(text) + '</code></pre>\n';
        }
        if (lang && hljs.getLanguage(lang)) {
          try {
            const out = hljs.highlight(text, { language: lang, ignoreIllegals: true }).value;
            return '<pre><code class="hljs language-' + lang + '">' + out + '</code></pre>\n';
          } catch (_) { /* plain below */ }
        }
        return '<pre><code class="hljs">' + escapeCode(text) + '</code></pre>\n';
      },
    },
  });
  markedReady = true;
  return m;
}

function parseMarkdown(text, options) {
  codeHighlightEnabled = !(options && options.highlight === false);
  const m = configureMarked();
  return m.parse(String(text ?? ''));
}

function preprocessGfmTables(text) {
  const m = configureMarked();
  const lines = String(text ?? '').split('\n');
  const isRow = (l) => { const t = l.trim(); return t.includes('|') && /^\|?.+\|/.test(t); };
  const isSep = (l) => { const t = l.trim(); return t.includes('|') && t.includes('-') && /^[\|\s:\-]+$/.test(t); };
  const out = [];
  for (let i = 0; i < lines.length;) {
    if (isRow(lines[i]) && i + 1 < lines.length && isSep(lines[i + 1])) {
      let j = i + 2;
      while (j < lines.length && (isRow(lines[j]) || isSep(lines[j]))) j++;
      out.push(m.parse(lines.slice(i, j).join('\n')).trim());
      i = j;
    } else {
      out.push(lines[i]);
      i++;
    }
  }
  return out.join('\n');
}

function detectNeeds(text) {
  const t = String(text ?? '');
  return {
    katex: /\$\$[\s\S]+?\$\$|\$[^$\n]+\$/.test(t),
    mermaid: /```mermaid[\s\S]*?```/.test(t),
  };
}

const CAPTION_START = /^(?:<em>)?\s*(?:图[：:]|Figure\s*\d*[：:.])/i;

function injectFigureCaptionClasses(html) {
  return html.replace(/<p>(\s*(?:<em>)?\s*(?:图[：:]|Figure\s*\d*[：:.]))/gi, '<p class="figure-caption">$1');
}

function wrapFigureBlocks(html) {
  // The image tag may not run past its own ">": otherwise an image paragraph
  // followed by an emphasis paragraph would be cut into broken markup.
  html = html.replace(/<p>(\s*<img[^>]*>)\s*(<em>[\s\S]*?<\/em>)\s*<\/p>/gi,
    (_, img, em) => '<figure class="md-figure">' + img.trim() + '<figcaption>' + em + '</figcaption></figure>');
  // Each paragraph's content stops at its own "</p>", so a pair is always two
  // neighbouring paragraphs.
  return html.replace(/<p>((?:(?!<\/p>)[\s\S])*?)<\/p>\s*<p>((?:(?!<\/p>)[\s\S])*?)<\/p>/gi, (whole, a, b) => {
    const first = a.trim();
    const second = b.trim();
    const caption = /^<em>[\s\S]*<\/em>$/i.test(second) || CAPTION_START.test(second);
    if (/^\s*<img[\s\S]*?>\s*$/i.test(first) && caption)
      return '<figure class="md-figure">' + first + '<figcaption>' + second + '</figcaption></figure>';
    return whole;
  });
}

function wrapResumeEntries(html) {
  return html.replace(/(<h3\b[^>]*>[\s\S]*?<\/h3>(?:\s*(?!<h[23]\b)[\s\S])*?)(?=<h[23]\b|$)/gi,
    (_, block) => '<div class="resume-entry">' + block.trim() + '</div>\n');
}

function wrapResumeSections(html) {
  const re = /<h2\b[^>]*>[\s\S]*?<\/h2>(?:\s*<div class="resume-entry">[\s\S]*?<\/div>)*\s*/gi;
  return html.replace(re, (block) => {
    const h2 = /^<h2\b[^>]*>[\s\S]*?<\/h2>/i.exec(block)[0];
    const entries = block.match(/<div class="resume-entry">[\s\S]*?<\/div>/gi) || [];
    const plain = block.slice(h2.length).replace(/<[^>]*>/g, '').replace(/\s+/g, ' ').trim();
    const cols = entries.length >= 2 && plain.length >= RESUME_SECTION_COLS_MIN_CHARS;
    if (cols && entries.length >= 3 && entries.length % 2 === 1) {
      const last = entries.length - 1;
      entries[last] = entries[last].replace('<div class="resume-entry"', '<div class="resume-entry resume-entry--span"');
    }
    const cls = cols ? 'resume-section resume-section--cols' : 'resume-section';
    return '<section class="' + cls + '">' + h2 + '\n<div class="resume-section-body">\n' + entries.join('\n') +
      '\n</div></section>\n';
  });
}

function injectHeadingIds(html) {
  let n = 0;
  return html.replace(/<h([23])([^>]*)>([\s\S]*?)<\/h\1>/gi, (whole, level, attrs, inner) => {
    if (/\bid\s*=/.test(attrs)) return whole;
    const id = 'heading-' + n++;
    return '<h' + level + attrs + ' id="' + id + '">' + inner + '</h' + level + '>';
  });
}

function extractHeadings(html) {
  const out = [];
  let n = 0;
  const re = /<h([23])(\s[^>]*)?>([\s\S]*?)<\/h\1>/gi;
  let m;
  while ((m = re.exec(html))) {
    const text = m[3].replace(/<[^>]*>/g, '').trim();
    if (!text) continue;
    const idm = /\bid\s*=\s*"([^"]*)"/i.exec(m[2] || '');
    const id = idm ? idm[1] : 'heading-' + n++;
    out.push({ id, text, level: Number(m[1]) });
  }
  return out;
}

const MarkdownConvert = {
  matter, parseMarkdown, detectNeeds, extractHeadings, injectHeadingIds, injectFigureCaptionClasses,
  wrapFigureBlocks, wrapResumeEntries, wrapResumeSections, preprocessGfmTables,
};
MarkdownConvert.default = MarkdownConvert;
globalThis.MarkdownConvert = MarkdownConvert;
export default MarkdownConvert;
