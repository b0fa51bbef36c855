// Builds the scripts and style sheets of the Markdown export: node build.mjs OUT_DIR
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const out = process.argv[2];
if (!out) throw new Error('usage: node build.mjs OUT_DIR');
mkdirSync(out, { recursive: true });

// marked's universal build installs the global `marked` once module,
// exports and define are undefined.
//
// JavaScriptCore runs some of marked's block rules many times slower than
// other engines: a group repeated at least once ({3,}, +) is never compiled
// to machine code, and the setext heading's lazy group of one character per
// round crawls. Each rule below is rewritten to one that matches the same
// text: the group written out once and then repeated from zero, the
// heading's text taken a line at a time. A marked whose rules differ stops
// the build here.
const JIT_FRIENDLY = [
  ['((?:- *){3,}|(?:_ *){3,}|(?:\\\\* *){3,})',
    '(- *- *- *(?:- *)*|_ *_ *_ *(?:_ *)*|\\\\* *\\\\* *\\\\* *(?:\\\\* *)*)'],
  ['((?:-[\\t ]*){3,}|(?:_[ \\t]*){3,}|(?:\\*[ \\t]*){3,})',
    '(-[\\t ]*-[\\t ]*-[\\t ]*(?:-[\\t ]*)*|_[ \\t]*_[ \\t]*_[ \\t]*(?:_[ \\t]*)*|\\*[ \\t]*\\*[ \\t]*\\*[ \\t]*(?:\\*[ \\t]*)*)'],
  ['((?:.|\\n(?!\\s*?\\n|bull |blockCode|fences|blockquote|heading|html|table))+?)',
    '((?:.|\\n(?!\\s*?\\n|bull |blockCode|fences|blockquote|heading|html|table)).*(?:\\n(?!\\s*?\\n|bull |blockCode|fences|blockquote|heading|html|table).*)*?)'],
  ['/ {0,3}\\|?(?:[:\\- ]*\\|)+[\\:\\- ]*\\n/', '/ {0,3}\\|?[:\\- ]*\\|(?:[:\\- ]*\\|)*[\\:\\- ]*\\n/'],
  ['(?:(?:\\\\n[ \t]*)+\\\\n|$)', '(?:\\\\n[ \t]*(?:\\\\n[ \t]*)*\\\\n|$)'],
  ['(?:[a-zA-Z0-9\\-]+\\.?)+', '[a-zA-Z0-9\\-]+\\.?(?:[a-zA-Z0-9\\-]+\\.?)*'],
  ['(?:\\.[a-zA-Z0-9-_]*[a-zA-Z0-9])+', '\\.[a-zA-Z0-9-_]*[a-zA-Z0-9](?:\\.[a-zA-Z0-9-_]*[a-zA-Z0-9])*'],
];
function rewrite(text, rules, what) {
  for (const [from, to] of rules) {
    if (!text.includes(from)) throw new Error(what + ' rule not found: ' + from);
    text = text.split(from).join(to);
  }
  return text;
}
const umd = rewrite(readFileSync('node_modules/marked/lib/marked.umd.js', 'utf8'), JIT_FRIENDLY, 'marked');
writeFileSync(join(out, 'marked.js'),
  'var module = undefined, exports = undefined, define = undefined;\n' + umd +
  '\nif (typeof globalThis.marked === "undefined" && typeof marked !== "undefined") globalThis.marked = marked;\n');

const common = {
  bundle: true,
  format: 'iife',
  platform: 'browser',
  target: 'es2020',
  minify: true,
  legalComments: 'none',
  define: { 'process.env.NODE_ENV': '"production"' },
  alias: { fs: './empty.js', path: './empty.js' },
  logLevel: 'warning',
};
await build({ ...common, entryPoints: ['markdown-bundle-entry.js'], inject: ['./buffer-shim.js'], outfile: join(out, 'markdown-bundle.js') });
await build({
  ...common,
  stdin: { contents: "import { Marpit } from '@marp-team/marpit'; globalThis.Marpit = Marpit;", resolveDir: process.cwd(), loader: 'js' },
  outfile: join(out, 'marpit.js'),
});

copyFileSync('node_modules/katex/dist/katex.min.js', join(out, 'katex.min.js'));
copyFileSync('node_modules/katex/dist/katex.min.css', join(out, 'katex.min.css'));
copyFileSync('node_modules/highlight.js/styles/github.min.css', join(out, 'highlight.css'));
copyFileSync('node_modules/mermaid/dist/mermaid.min.js', join(out, 'mermaid.min.js'));

// The slide page's navigation: marp-cli's bespoke script as published, and
// its style sheet, which marp-cli keeps as a string literal in its build;
// Marp Core's browser script for headings and auto-scaled content.
copyFileSync('node_modules/@marp-team/marp-cli/lib/bespoke.js', join(out, 'bespoke.js'));
copyFileSync('node_modules/@marp-team/marp-core/lib/browser.js', join(out, 'marp-browser.js'));
{
  const dir = 'node_modules/@marp-team/marp-cli/lib';
  const file = readdirSync(dir).find((f) => f.startsWith('marp-cli-') && f.endsWith('.js'));
  const src = readFileSync(join(dir, file), 'utf8');
  const marker = "bespoke:{css:'";
  const start = src.indexOf(marker);
  if (start < 0) throw new Error('bespoke style sheet not found in marp-cli');
  let css = '';
  for (let i = start + marker.length; i < src.length && src[i] !== "'"; i++) css += src[i] === '\\' ? src[++i] : src[i];
  writeFileSync(join(out, 'bespoke.css'), css);
}
