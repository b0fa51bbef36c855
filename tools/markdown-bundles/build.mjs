// Builds the scripts and style sheets of the Markdown export: node build.mjs OUT_DIR
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const out = process.argv[2];
if (!out) throw new Error('usage: node build.mjs OUT_DIR');
mkdirSync(out, { recursive: true });

// marked's universal build installs the global `marked` once module,
// exports and define are undefined.
const umd = readFileSync('node_modules/marked/lib/marked.umd.js', 'utf8');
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
