// Bundles each document library into one self-contained script that defines
// its global when evaluated: node build.mjs OUT_DIR
import { build } from 'esbuild';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const out = process.argv[2];
if (!out) throw new Error('usage: node build.mjs OUT_DIR');
mkdirSync(out, { recursive: true });

const libs = [
  ['exceljs', "import X from 'exceljs/dist/exceljs.min.js'; globalThis.ExcelJS = X;"],
  ['docx', "import * as X from 'docx'; globalThis.docx = X;"],
  ['pptxgenjs', "import X from 'pptxgenjs'; globalThis.PptxGenJS = X;"],
  ['pdf-lib', "import * as X from 'pdf-lib'; globalThis.PDFLib = X;"],
];

for (const [name, entry] of libs) {
  await build({
    stdin: { contents: entry, resolveDir: process.cwd(), loader: 'js' },
    bundle: true,
    format: 'iife',
    platform: 'browser',
    target: 'es2020',
    minify: true,
    legalComments: 'none',
    define: { 'process.env.NODE_ENV': '"production"' },
    external: ['fs', 'https', 'image-size', 'node:fs', 'node:https'],
    outfile: join(out, `${name}.js`),
    logLevel: 'warning',
  });
}
