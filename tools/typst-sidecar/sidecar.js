'use strict';
// Compiles Typst documents for the backend. One JSON request per line on
// standard input, one JSON answer per line on standard output, one request
// at a time. The backend kills this process at its time limit or on cancel.
//
// Request: {id, root, main, fontPaths, files: [{vpath, text}], out}
// Answer:  {id, errors: [diag], warnings: [diag], pages?, writeError?}
//          diag = {message, path, package, range: {start, end} | null}
//          where start/end are {line, character} (0-based, characters).
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

function send(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

let NodeCompiler;
try {
  ({ NodeCompiler } = require('@myriaddreamin/typst-ts-node-compiler'));
} catch (e) {
  send({ fatal: 'Typst compiler package missing (run scripts/deps): ' + e.message });
  process.exit(1);
}

// Font folders whose change should trigger a fresh font scan.
const SYSTEM_FONT_DIRS = [
  '/usr/share/fonts',
  '/usr/local/share/fonts',
  path.join(os.homedir(), '.local/share/fonts'),
  path.join(os.homedir(), '.fonts'),
];

function mtime(dir) {
  try {
    return fs.statSync(dir).mtimeMs;
  } catch {
    return 0;
  }
}

// The compiler keeps its font book and caches; it is made again whenever
// the project, the font folders or their contents change.
let current = { key: null, compiler: null };

function compilerFor(root, fontPaths) {
  const dirs = fontPaths.concat(SYSTEM_FONT_DIRS);
  const key = JSON.stringify([root, fontPaths, dirs.map(mtime)]);
  if (current.key !== key) {
    current = { key, compiler: NodeCompiler.create({ workspace: root, fontArgs: [{ fontPaths }] }) };
  }
  return current.compiler;
}

function splitHints(message) {
  const at = message.indexOf(', hints: ');
  if (at < 0) return { message, hints: [] };
  return { message: message.slice(0, at), hints: [message.slice(at + ', hints: '.length)] };
}

// severity 1 = error, 2 = warning; others are traces of the ones before.
function diagnostics(compiler, err, severity) {
  if (!err) return [];
  let list;
  try {
    list = compiler.fetchDiagnostics(err);
  } catch (e) {
    return severity === 1 ? [{ message: String(e && e.message ? e.message : e), hints: [], path: '', range: null }] : [];
  }
  return list
    .filter((d) => d.severity === severity)
    .map((d) => {
      const { message, hints } = splitHints(String(d.message));
      return { message, hints, path: d.path || '', package: d.package || '', range: d.range || null };
    });
}

function compile(req) {
  const compiler = compilerFor(req.root, req.fontPaths || []);
  compiler.resetShadow();
  for (const f of req.files || []) {
    compiler.mapShadow(path.join(req.root, f.vpath), Buffer.from(f.text, 'utf8'));
  }
  const result = compiler.compile({ mainFilePath: req.main, resetRead: true });
  const warnings = diagnostics(compiler, result.takeWarnings(), 2);
  const failed = result.takeError();
  const doc = result.result;
  if (failed || !doc) {
    let errors = diagnostics(compiler, failed, 1);
    if (errors.length === 0) errors = [{ message: 'compilation failed', hints: [], path: '', range: null }];
    return { errors, warnings };
  }
  let pdf;
  try {
    pdf = compiler.pdf(doc);
  } catch (e) {
    const errors = diagnostics(compiler, e, 1);
    if (errors.length === 0) errors.push({ message: String(e && e.message ? e.message : e), hints: [], path: '', range: null });
    return { errors, warnings };
  }
  try {
    fs.writeFileSync(req.out, pdf);
  } catch (e) {
    return { errors: [], warnings, writeError: e.message };
  }
  return { errors: [], warnings, pages: doc.numOfPages };
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  if (!line.trim()) return;
  let req;
  try {
    req = JSON.parse(line);
  } catch (e) {
    send({ id: null, fatal: 'bad request: ' + e.message });
    return;
  }
  try {
    send({ id: req.id, ...compile(req) });
  } catch (e) {
    send({ id: req.id, fatal: String(e && e.stack ? e.stack : e) });
  }
  // Bounds the memoised results the long-lived process keeps.
  if (current.compiler) current.compiler.evictCache(10);
});
lines.on('close', () => process.exit(0));
