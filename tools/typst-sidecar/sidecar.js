'use strict';
// Compiles Typst documents for the backend. One JSON request per line on
// standard input, one JSON answer per line on standard output, one request
// at a time. The backend kills this process at its time limit or on cancel.
//
// Request: {id, main, fontPaths, files: [{vpath, text} | {vpath, base64}], out}
// Answer:  {id, workspace, missing: [vpath], errors: [diag], warnings: [diag],
//          pages?, writeError?}
//          diag = {message, path, package, range: {start, end} | null}
//          where start/end are {line, character} (0-based, characters).
//
// The compiler reads no file of its own: its workspace is an empty private
// folder and every file it may read comes with the request (the backend
// resolves them inside the project). The files it looked for and did not
// find are listed in `missing`, so the backend can add them and ask again.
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

// The backend's private folder for this process: an empty workspace, and
// empty data and cache folders, so no package is found on this machine
// (packages are not served) while the user's own fonts still are.
const PRIVATE = process.env.PENNORAK_TYPST_PRIVATE;
if (!PRIVATE) {
  send({ fatal: 'PENNORAK_TYPST_PRIVATE is not set' });
  process.exit(1);
}
const WORKSPACE = path.join(PRIVATE, 'workspace');
const USER_FONT_DIRS = [
  path.join(process.env.XDG_DATA_HOME || path.join(os.homedir(), '.local/share'), 'fonts'),
  path.join(os.homedir(), '.fonts'),
].filter((dir) => fs.existsSync(dir));
for (const [name, dir] of [['XDG_DATA_HOME', 'data'], ['XDG_CACHE_HOME', 'cache'], ['XDG_CONFIG_HOME', 'config']]) {
  fs.mkdirSync(path.join(PRIVATE, dir), { recursive: true });
  process.env[name] = path.join(PRIVATE, dir);
}
delete process.env.TYPST_PACKAGE_PATH;
delete process.env.TYPST_PACKAGE_CACHE_PATH;
fs.mkdirSync(WORKSPACE, { recursive: true });
process.on('exit', () => fs.rmSync(PRIVATE, { recursive: true, force: true }));

// Font folders whose change should trigger a fresh font scan.
const SYSTEM_FONT_DIRS = ['/usr/share/fonts', '/usr/local/share/fonts'].concat(USER_FONT_DIRS);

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

function compilerFor(fontPaths) {
  const paths = fontPaths.concat(USER_FONT_DIRS);
  const dirs = paths.concat(SYSTEM_FONT_DIRS);
  const key = JSON.stringify([paths, dirs.map(mtime)]);
  if (current.key !== key) {
    current = { key, compiler: NodeCompiler.create({ workspace: WORKSPACE, fontArgs: [{ fontPaths: paths }] }) };
  }
  return current.compiler;
}

// "file not found (searched at {workspace}/{vpath})" names a file to add.
const NOT_FOUND = 'file not found (searched at ' + WORKSPACE + '/';
function missingFiles(list) {
  const out = [];
  for (const d of list) {
    if (!d.message.startsWith(NOT_FOUND)) continue;
    const end = d.message.indexOf(')', NOT_FOUND.length);
    if (end > NOT_FOUND.length) out.push(d.message.slice(NOT_FOUND.length, end));
  }
  return out;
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
  const compiler = compilerFor(req.fontPaths || []);
  compiler.resetShadow();
  for (const f of req.files || []) {
    const bytes = typeof f.base64 === 'string' ? Buffer.from(f.base64, 'base64') : Buffer.from(f.text, 'utf8');
    compiler.mapShadow(path.join(WORKSPACE, f.vpath), bytes);
  }
  const result = compiler.compile({ mainFilePath: path.join(WORKSPACE, req.main), resetRead: true });
  const warnings = diagnostics(compiler, result.takeWarnings(), 2);
  const failed = result.takeError();
  const doc = result.result;
  if (failed || !doc) {
    let errors = diagnostics(compiler, failed, 1);
    if (errors.length === 0) errors = [{ message: 'compilation failed', hints: [], path: '', range: null }];
    return { errors, warnings, missing: missingFiles(errors) };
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
    send({ id: req.id, workspace: WORKSPACE, missing: [], ...compile(req) });
  } catch (e) {
    send({ id: req.id, fatal: String(e && e.stack ? e.stack : e) });
  }
  // Bounds the memoised results the long-lived process keeps.
  if (current.compiler) current.compiler.evictCache(10);
});
lines.on('close', () => process.exit(0));
