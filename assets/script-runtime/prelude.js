// Browser- and Node-like names on top of the host functions, for scripts and
// the document libraries. Evaluated once per run, before any library.
const pnk_read = (path) => __pnk_read(path);
const pnk_write = (path, data) => __pnk_write(path, data);
const pnk_log = (...args) => __pnk_log(JSON.stringify(args));
const pnk_exists = (path) => __pnk_exists(path);
const pnk_list = (path) =>
  JSON.parse(__pnk_list(path === null || path === undefined || path === '' ? '.' : path));
const pnk_image_info = (path) => JSON.parse(__pnk_image_info(path));
const pnk_image_resize = (path, options) => {
  const o = { maxEdge: 1600, quality: 82 };
  if (options !== null && options !== undefined) Object.assign(o, options);
  return JSON.parse(__pnk_image_resize(path, JSON.stringify(o)));
};

var __toU8 = function (d) {
  if (d instanceof Uint8Array) return d;
  if (d instanceof ArrayBuffer) return new Uint8Array(d);
  if (ArrayBuffer.isView(d)) return new Uint8Array(d.buffer, d.byteOffset, d.byteLength);
  return new Uint8Array(d);
};
var __bytesToB64 = function (d) { return __pnk_b64_encode(__toU8(d)); };
var __b64ToBytes = function (t) { return __pnk_b64_decode(t); };
var pnk_write_bytes = function (path, bytes) { return __pnk_write(path, __bytesToB64(bytes)); };

var self = globalThis;
var window = globalThis;
var global = globalThis;

var setTimeout = function (cb, delay, ...args) {
  Promise.resolve().then(() => cb(...args));
  return 0;
};
var setImmediate = function (cb, ...args) {
  Promise.resolve().then(() => cb(...args));
  return 0;
};
var clearTimeout = function () {};
var clearImmediate = function () {};
var queueMicrotask = function (cb) { Promise.resolve().then(() => cb()); };

var console = { log: pnk_log, warn: pnk_log, error: pnk_log, info: pnk_log, debug: function () {} };
var process = {
  nextTick: function (cb, ...args) { Promise.resolve().then(() => cb(...args)); },
  env: {},
  browser: true,
};
// Filled from the system's random source, each element in its full width.
var crypto = {
  getRandomValues: function (a) { return __pnk_random_fill(a); },
};

var atob = function (t) { return __pnk_latin1_decode(__pnk_b64_decode(String(t))); };
var btoa = function (t) { return __pnk_b64_encode(__pnk_latin1_encode(String(t))); };

class TextEncoder {
  get encoding() { return 'utf-8'; }
  encode(v) { return __pnk_utf8_encode(String(v === undefined ? '' : v)); }
}
class TextDecoder {
  get encoding() { return 'utf-8'; }
  decode(d) { return d === undefined ? '' : __pnk_utf8_decode(__toU8(d)); }
}

var __wrapBuffer = function (bytes) {
  bytes.toString = function (encoding) {
    return encoding === 'base64' ? __pnk_b64_encode(this) : __pnk_utf8_decode(this);
  };
  return bytes;
};
var Buffer = {
  from: function (data, encoding) {
    if (typeof data === 'string')
      return __wrapBuffer(encoding === 'base64' ? __pnk_b64_decode(data) : __pnk_utf8_encode(data));
    return __wrapBuffer(__toU8(data));
  },
  alloc: function (n) { return __wrapBuffer(new Uint8Array(n)); },
  isBuffer: function (x) { return x instanceof Uint8Array; },
};

var path = {
  join: function (...parts) {
    return parts.filter((p) => p !== null && p !== undefined && p !== '').join('/').replace(/\/+/g, '/');
  },
  dirname: function (p) { const i = p.lastIndexOf('/'); return i < 0 ? '.' : p.slice(0, i); },
  basename: function (p) { const i = p.lastIndexOf('/'); return i < 0 ? p : p.slice(i + 1); },
};

var fs = {
  writeFileSync: function (file, data, encoding) {
    if (typeof data === 'string') {
      if (encoding !== undefined && encoding !== null && encoding !== '') {
        const e = String(encoding).toLowerCase();
        if (e !== 'utf-8' && e !== 'utf8') throw new Error('fs.writeFileSync: only utf-8 text encoding is supported');
      }
      return pnk_write_bytes(file, __pnk_utf8_encode(data));
    }
    return pnk_write_bytes(file, data);
  },
  readFileSync: function (file, encoding) {
    const e = typeof encoding === 'string' ? encoding.toLowerCase() : '';
    if (e === 'base64') return pnk_read(file);
    if (e === 'utf-8' || e === 'utf8') return __pnk_utf8_decode(__pnk_read_bytes(file));
    return __wrapBuffer(__pnk_read_bytes(file));
  },
  existsSync: pnk_exists,
  readdirSync: function (dir) {
    return pnk_list(dir === undefined || dir === null || dir === '' ? '.' : dir).map((e) => e.name);
  },
};

var require = function (id) {
  const k = String(id).toLowerCase();
  if (k === 'fs') return fs;
  if (k === 'path') return path;
  if (k === 'exceljs' && typeof ExcelJS !== 'undefined') return ExcelJS;
  if (k === 'pptxgenjs' && typeof PptxGenJS !== 'undefined')
    return PptxGenJS.default !== null && PptxGenJS.default !== undefined ? PptxGenJS.default : PptxGenJS;
  if (k === 'docx' && typeof docx !== 'undefined') return docx;
  if ((k === 'pdf-lib' || k === 'pdflib') && typeof PDFLib !== 'undefined') return PDFLib;
  throw new Error("Cannot find module '" + id + "'. Globals: fs, path, ExcelJS, PptxGenJS, PDFLib, docx");
};
