/*
 * Gives a JavaScriptCore script its native functions for project files, base64, text encodings,
 * images, logging and random bytes. register_host_functions binds the kFunctions table to an
 * engine and has to run on the thread that later runs the script, because the callbacks find
 * engine, root and file stamps in a thread-local record. A callback checks for cancellation first,
 * converts its arguments, does its work, and either returns a value or throws through fail.
 * Reading a file stores its stamp under the resolved path, and host_write looks the same path up
 * to decide between a plain write and a version-checked one.
 */
#include "tools/runtime/ops.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/project_files.h"
#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/agents_md_guard.h"
#include "tools/runtime/file_write.h"
#include "tools/runtime/host_context.h"
#include "tools/runtime/images.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace pennorak::tools::runtime {
namespace fs = std::filesystem;
namespace {

// What the path-taking host functions of this thread's run hold.
struct HostRun {
  // Not owned, and null until register_host_functions has run on this thread; the engine must
  // outlive the callbacks that use it.
  jsc::Engine* engine = nullptr;
  // Held as the caller gave it; project_root canonicalises it anew for each call that needs the
  // resolved form.
  fs::path root;
  // The version of each file the script read, so that writing it back
  // replaces only that version: another program's edit made in between is
  // refused, never written over.
  std::map<fs::path, std::optional<core::FileStamp>> read_as;
};
// JavaScriptCore callbacks are plain functions with no room for a context object of ours, so the
// run's state is kept per thread. Runs on different threads therefore don't see each other's root
// or stamps.
thread_local HostRun t_run;

jsc::Engine& engine() { return *t_run.engine; }

// Sets the exception and returns undefined, so a callback can throw with a single return
// statement. JavaScriptCore raises whatever is in *exception once the callback returns, and the
// undefined is then not seen by the script.
JSValueRef fail(JSContextRef ctx, JSValueRef* exception, std::string_view message) {
  *exception = engine().type_error(message);
  return JSValueMakeUndefined(ctx);
}

// The argument at i as text; false with *exception set when missing (the
// given text) or when ToString threw.
bool arg_text(JSContextRef ctx, std::size_t argc, const JSValueRef argv[], std::size_t i, std::string_view missing,
              std::string& out, JSValueRef* exception, jsc::LoneSurrogate mode = jsc::LoneSurrogate::Escape) {
  if (i >= argc) {
    fail(ctx, exception, missing);
    return false;
  }
  // ToString may run script code, such as an object's own toString, and may therefore throw; the
  // false result tells the caller to return at once and leave the exception in place.
  return engine().to_string(argv[i], out, mode, exception);
}

std::expected<fs::path, std::string> project_root() {
  auto root = core::canonical_project_root(t_run.root.native());
  if (!root) return std::unexpected(root.error().text());
  return *root;
}

// The existing file a script names, resolved inside the project.
std::expected<fs::path, std::string> project_read_path(const std::string& path) {
  auto root = project_root();
  if (!root) return std::unexpected(root.error());
  return script_read_path(*root, path);
}

// The whole existing file a script names, read through a handle opened
// beneath the root: a folder swapped for a link never leads outside.
std::expected<std::string, std::string> read_project_path(const std::string& path) {
  auto root = project_root();
  if (!root) return std::unexpected(root.error());
  auto resolved = script_read_path(*root, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto opened = core::open_beneath(*root, *resolved, O_RDONLY);
  if (!opened) return std::unexpected(opened.error().text());
  // The stamp is taken before the contents, so a change made during the read leaves the older
  // stamp on record instead of one that vouches for bytes the script never got. It also has to
  // precede release(), after which opened no longer holds the descriptor.
  auto stamp = core::stamp_of(opened->get());
  auto data = core::read_fd_to_end(opened->release());
  // Only a completed read is recorded, under the resolved path, so different spellings that
  // resolve alike share one entry. Reading the file again replaces the stamp with the newer one.
  if (data) t_run.read_as[*resolved] = stamp;
  return data;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

#define PNK_HOST(name) \
  JSValueRef name(JSContextRef ctx, JSObjectRef, JSObjectRef, std::size_t argc, const JSValueRef argv[], JSValueRef* exception)
// Stands first in each host function, so that after cancellation the next call throws before it
// touches arguments or files. It uses ctx and exception by name and only works inside a PNK_HOST
// body.
#define PNK_GUARD() \
  if (script_cancelled()) return fail(ctx, exception, kScriptCancelledText)

PNK_HOST(host_log) {
  PNK_GUARD();
  if (argc == 0) return JSValueMakeUndefined(ctx);
  std::string text;
  // Logging must not break a script: an exception from converting the value lands here and is
  // dropped, and the call just returns undefined.
  JSValueRef ignored = nullptr;
  if (!engine().to_string(argv[0], text, jsc::LoneSurrogate::Escape, &ignored)) return JSValueMakeUndefined(ctx);
  if (text.size() > 2000) {
    // The limit counts UTF-8 bytes, not characters. The cut moves down to a character boundary so
    // that no half character is printed, and the three dots come on top of the limit.
    text.resize(util::floor_char_boundary(text, 2000));
    text += "...";
  }
  std::string line = "[skill_run] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return JSValueMakeUndefined(ctx);
}

PNK_HOST(host_list) {
  PNK_GUARD();
  std::string path = ".";
  if (argc > 0) {
    if (!engine().to_string(argv[0], path, jsc::LoneSurrogate::Escape, exception)) return JSValueMakeUndefined(ctx);
    // An explicit empty string means the same as no argument: the project root.
    if (path.empty()) path = ".";
  }
  auto listing = core::list_project_dir(t_run.root.native(), path);
  if (!listing) return fail(ctx, exception, listing.error());
  std::string out = "[";
  for (std::size_t i = 0; i < listing->entries.size(); ++i) {
    const auto& e = listing->entries[i];
    if (i) out += ',';
    out += e.is_dir ? "{\"is_dir\":true,\"name\":" : "{\"is_dir\":false,\"name\":";
    // The replace handler turns invalid UTF-8 in a file name into U+FFFD; with the default strict
    // handler, dump would throw a C++ exception inside a callback called from JavaScriptCore.
    out += nlohmann::json(e.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '}';
  }
  out += ']';
  // The script receives JSON text, not an array, and has to parse it.
  return engine().string(out);
}

PNK_HOST(host_read) {
  PNK_GUARD();
  std::string path;
  if (!arg_text(ctx, argc, argv, 0, "path required", path, exception)) return JSValueMakeUndefined(ctx);
  auto data = read_project_path(path);
  if (!data) return fail(ctx, exception, data.error());
  // The contents travel as base64 because a JavaScript string can't hold arbitrary bytes as they
  // are; host_read_bytes returns the same data as a Uint8Array.
  return engine().string(util::base64_encode(std::string_view(*data)));
}

PNK_HOST(host_exists) {
  PNK_GUARD();
  std::string path;
  if (!arg_text(ctx, argc, argv, 0, "path required", path, exception)) return JSValueMakeUndefined(ctx);
  auto root = project_root();
  if (!root) return fail(ctx, exception, root.error());
  // The write resolver is used here because a path that does not exist yet is a normal question
  // for this function, not an error.
  auto resolved = core::resolve_write_path(*root, path);
  if (!resolved) {
    auto kind = resolved.error().kind;
    // A path outside the project is answered like a missing one, with false. Other resolution
    // errors are thrown, so false is not given for a check that could not be made.
    if (kind == core::SandboxErrorKind::EscapesSandbox || kind == core::SandboxErrorKind::NotFound)
      return JSValueMakeBoolean(ctx, false);
    return fail(ctx, exception, resolved.error().text());
  }
  std::error_code ec;
  // The second test follows links, so a link whose target is gone counts as not existing. The
  // error_code forms keep filesystem exceptions out of the callback.
  return JSValueMakeBoolean(ctx, fs::exists(fs::symlink_status(*resolved, ec)) && fs::exists(*resolved, ec));
}

PNK_HOST(host_write) {
  PNK_GUARD();
  std::string path, data;
  if (!arg_text(ctx, argc, argv, 0, "path required", path, exception)) return JSValueMakeUndefined(ctx);
  if (!arg_text(ctx, argc, argv, 1, "data required", data, exception)) return JSValueMakeUndefined(ctx);
  // Decoding comes before any locking or path work, so malformed data fails with nothing touched.
  // This is the plain decoder, without the padding repair that host_b64_decode offers.
  auto bytes = util::base64_decode(data);
  if (!bytes) return fail(ctx, exception, bytes.error());

  // Declared outside the scope check so that it lives until the function returns, past the write
  // itself. It stays empty when no write scope is set.
  std::optional<ScriptWriteTarget> target;
  if (const auto& scope = script_write_scope()) {
    auto locked = scope->lock(path);
    if (!locked) return fail(ctx, exception, locked.error());
    target = std::move(*locked);
  }
  auto root = project_root();
  if (!root) return fail(ctx, exception, root.error());
  // This guard runs only when the scope supplied no target. The UTF-8 and size checks after it
  // apply to AGENTS.md in both cases.
  if (!target) {
    auto is_agents = writes_agents_md(*root, path);
    if (is_agents && *is_agents) {
      auto refused = guard_agents_md_write(*root, path, false, false, std::nullopt);
      if (!refused) return fail(ctx, exception, refused.error());
    }
  }
  auto is_agents = is_agents_md_path(*root, path);
  if (is_agents && *is_agents) {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!util::is_valid_utf8(text)) return fail(ctx, exception, "AGENTS.md must be UTF-8 text");
    auto size = check_agents_md_size(text);
    if (!size) return fail(ctx, exception, size.error());
  }
  fs::path out;
  // A target from the scope already carries its resolved path, so the path is resolved here only
  // without one.
  if (target) {
    out = target->path;
  } else {
    auto resolved = core::resolve_write_path(*root, path);
    if (!resolved) return fail(ctx, exception, resolved.error().text());
    out = *resolved;
  }
  // A file this run has read goes through rewrite_file_beneath with the stamp from that read; a
  // file it never read has no version to compare and is written directly.
  auto read = t_run.read_as.find(out);
  auto written = read == t_run.read_as.end() ? write_file_beneath(*root, out, *bytes)
                                             : rewrite_file_beneath(*root, out, *bytes, read->second);
  if (!written) return fail(ctx, exception, written.error());
  // Reached only after a successful write, and given the path as the script spelled it, not the
  // resolved one.
  record_written_path(path);
  return JSValueMakeUndefined(ctx);
}

// The bytes of a Uint8Array argument, copied.
bool typed_array_bytes(JSContextRef ctx, std::size_t argc, const JSValueRef argv[], std::vector<std::uint8_t>& out,
                       JSValueRef* exception) {
  if (argc == 0 || !JSValueIsObject(ctx, argv[0])) {
    fail(ctx, exception, "Uint8Array required");
    return false;
  }
  JSValueRef exc = nullptr;
  // Other typed arrays are refused too: a Uint16Array, for instance, is not reinterpreted as its
  // raw bytes.
  if (JSValueGetTypedArrayType(ctx, argv[0], &exc) != kJSTypedArrayTypeUint8Array) {
    fail(ctx, exception, "object is not a TypedArray");
    return false;
  }
  JSObjectRef obj = JSValueToObject(ctx, argv[0], nullptr);
  JSObjectRef buffer = JSObjectGetTypedArrayBuffer(ctx, obj, &exc);
  if (!buffer) {
    fail(ctx, exception, "detached buffer");
    return false;
  }
  if (JSValueGetTypedArrayType(ctx, buffer, nullptr) != kJSTypedArrayTypeArrayBuffer) {
    fail(ctx, exception, "object is not an ArrayBuffer");
    return false;
  }
  std::size_t offset = JSObjectGetTypedArrayByteOffset(ctx, obj, nullptr);
  std::size_t length = JSObjectGetTypedArrayByteLength(ctx, obj, nullptr);
  std::size_t buffer_len = JSObjectGetArrayBufferByteLength(ctx, buffer, nullptr);
  void* base = JSObjectGetArrayBufferBytesPtr(ctx, buffer, nullptr);
  out.clear();
  // An empty view succeeds before the base pointer is looked at, since an empty buffer may well
  // have a null one.
  if (length == 0) return true;
  if (!base) {
    fail(ctx, exception, "detached buffer");
    return false;
  }
  // Comparing by subtraction avoids the overflow that offset + length could have, and the first
  // test keeps the subtraction from wrapping. With offset 8, length 4 and a buffer of 10, 4 > 2
  // holds and the result is success with no bytes.
  if (offset > buffer_len || length > buffer_len - offset) return true;
  // The base pointer is that of the whole buffer, so the view's offset is added: a view of length
  // 3 at offset 4 copies bytes 4 to 6.
  auto* p = static_cast<const std::uint8_t*>(base) + offset;
  out.assign(p, p + length);
  return true;
}

JSValueRef bytes_result(JSContextRef ctx, std::span<const std::uint8_t> bytes, JSValueRef* exception) {
  JSValueRef v = engine().uint8_array(bytes, exception);
  // A null from uint8_array becomes undefined, so the callback still returns a proper value; the
  // exception slot was handed to the call to report the cause.
  return v ? v : JSValueMakeUndefined(ctx);
}

PNK_HOST(host_read_bytes) {
  PNK_GUARD();
  std::string path;
  if (!arg_text(ctx, argc, argv, 0, "string required", path, exception)) return JSValueMakeUndefined(ctx);
  auto data = read_project_path(path);
  if (!data) return fail(ctx, exception, data.error());
  return bytes_result(ctx, as_bytes(*data), exception);
}

PNK_HOST(host_b64_decode) {
  PNK_GUARD();
  std::string text;
  if (!arg_text(ctx, argc, argv, 0, "string required", text, exception)) return JSValueMakeUndefined(ctx);
  // Takes input with missing or surplus padding, which decode_base64_lenient puts right first.
  auto bytes = decode_base64_lenient(text);
  if (!bytes) return fail(ctx, exception, "invalid base64: " + bytes.error());
  return bytes_result(ctx, *bytes, exception);
}

PNK_HOST(host_b64_encode) {
  PNK_GUARD();
  std::vector<std::uint8_t> bytes;
  if (!typed_array_bytes(ctx, argc, argv, bytes, exception)) return JSValueMakeUndefined(ctx);
  return engine().string(util::base64_encode(bytes));
}

PNK_HOST(host_utf8_encode) {
  PNK_GUARD();
  std::string text;
  // Uses the Replacement mode for lone surrogates, where the other text arguments keep the default
  // Escape mode.
  if (!arg_text(ctx, argc, argv, 0, "string required", text, exception, jsc::LoneSurrogate::Replacement))
    return JSValueMakeUndefined(ctx);
  return bytes_result(ctx, as_bytes(text), exception);
}

PNK_HOST(host_utf8_decode) {
  PNK_GUARD();
  std::vector<std::uint8_t> bytes;
  if (!typed_array_bytes(ctx, argc, argv, bytes, exception)) return JSValueMakeUndefined(ctx);
  return engine().string(utf8_decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// Works on UTF-16 code units, as btoa does: U+00E9 becomes the single byte E9, while U+20AC is
// above 255 and throws. A character outside the basic plane throws as well, since both of its
// surrogates are above 255.
PNK_HOST(host_latin1_encode) {
  PNK_GUARD();
  if (argc == 0) return fail(ctx, exception, "string required");
  JSStringRef s = JSValueToStringCopy(ctx, argv[0], exception);
  if (!s) return JSValueMakeUndefined(ctx);
  const JSChar* u = JSStringGetCharactersPtr(s);
  std::size_t n = JSStringGetLength(s);
  std::vector<std::uint8_t> out(n);
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (u[i] > 255) {
      // Leaves the loop instead of returning, so that the string copy is released on the failing
      // path too.
      ok = false;
      break;
    }
    out[i] = static_cast<std::uint8_t>(u[i]);
  }
  JSStringRelease(s);
  if (!ok) return fail(ctx, exception, "InvalidCharacterError");
  return bytes_result(ctx, out, exception);
}

PNK_HOST(host_latin1_decode) {
  PNK_GUARD();
  std::vector<std::uint8_t> bytes;
  if (!typed_array_bytes(ctx, argc, argv, bytes, exception)) return JSValueMakeUndefined(ctx);
  // Each byte widens to the code unit of the same value, so decoding has no failing input and
  // reverses host_latin1_encode.
  std::vector<JSChar> u(bytes.begin(), bytes.end());
  JSStringRef s = JSStringCreateWithCharacters(u.data(), u.size());
  JSValueRef v = JSValueMakeString(ctx, s);
  // The JavaScript value keeps its own hold on the characters, so the reference from the create
  // call must be given back here.
  JSStringRelease(s);
  return v;
}

// crypto.getRandomValues: every byte of the view from the system's random
// source, so each element is uniform over its whole width.
PNK_HOST(host_random_fill) {
  PNK_GUARD();
  if (argc == 0 || !JSValueIsObject(ctx, argv[0])) return fail(ctx, exception, "TypeMismatchError");
  JSTypedArrayType type = JSValueGetTypedArrayType(ctx, argv[0], nullptr);
  // Only integer views are accepted, as in Web Crypto; floating-point arrays, DataView and plain
  // objects end in the default case.
  switch (type) {
    case kJSTypedArrayTypeInt8Array: case kJSTypedArrayTypeUint8Array: case kJSTypedArrayTypeUint8ClampedArray:
    case kJSTypedArrayTypeInt16Array: case kJSTypedArrayTypeUint16Array: case kJSTypedArrayTypeInt32Array:
    case kJSTypedArrayTypeUint32Array: case kJSTypedArrayTypeBigInt64Array: case kJSTypedArrayTypeBigUint64Array:
      break;
    default:
      return fail(ctx, exception, "TypeMismatchError");
  }
  JSObjectRef obj = JSValueToObject(ctx, argv[0], nullptr);
  std::size_t length = JSObjectGetTypedArrayByteLength(ctx, obj, nullptr);
  // The quota counts bytes, not elements: a Uint32Array of 16384 elements is exactly 65536 bytes
  // and passes, one of 16385 is 65540 and throws.
  if (length > 65536) return fail(ctx, exception, "QuotaExceededError");
  auto* p = static_cast<std::uint8_t*>(JSObjectGetTypedArrayBytesPtr(ctx, obj, nullptr));
  if (length > 0 && !p) return fail(ctx, exception, "detached buffer");
  // The pointer is to the buffer's start; the view begins at its offset.
  if (p) p += JSObjectGetTypedArrayByteOffset(ctx, obj, nullptr);
  std::size_t done = 0;
  while (done < length) {
    // getrandom may deliver fewer bytes than asked for, so done advances by what came and the loop
    // asks for the rest. A signal only causes a retry; another error throws and leaves the bytes
    // filled so far in the view.
    ssize_t n = ::getrandom(p + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ctx, exception, core::os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Returns the same view it filled, as getRandomValues does, so calls can be chained.
  return argv[0];
}

PNK_HOST(host_image_info) {
  PNK_GUARD();
  std::string path;
  if (!arg_text(ctx, argc, argv, 0, "path required", path, exception)) return JSValueMakeUndefined(ctx);
  auto root = project_root();
  if (!root) return fail(ctx, exception, root.error());
  auto resolved = project_read_path(path);
  if (!resolved) return fail(ctx, exception, resolved.error());
  auto opened = core::open_beneath(*root, *resolved, O_RDONLY);
  if (!opened) return fail(ctx, exception, opened.error().text());
  // The probe reads through the open descriptor, so opened has to stay alive until it is done. The
  // resolved path goes along as the name because a descriptor path has no extension to fall back
  // on.
  auto probe = probe_image_file(core::fd_path(opened->get()), *resolved);
  if (!probe) return fail(ctx, exception, probe.error());
  // The mime text needs no JSON escaping, since it is one of the four fixed types ImageProbe
  // allows.
  return engine().string("{\"width\":" + std::to_string(probe->width) + ",\"height\":" + std::to_string(probe->height) +
                         ",\"mime\":\"" + probe->mime + "\",\"bytes\":" + std::to_string(probe->bytes) + "}");
}

PNK_HOST(host_image_resize) {
  PNK_GUARD();
  // The options are JSON text, and the empty object stands in when the script passes no second
  // argument.
  std::string path, options = "{}";
  if (!arg_text(ctx, argc, argv, 0, "path required", path, exception)) return JSValueMakeUndefined(ctx);
  if (argc > 1 && !engine().to_string(argv[1], options, jsc::LoneSurrogate::Escape, exception))
    return JSValueMakeUndefined(ctx);
  auto root = project_root();
  if (!root) return fail(ctx, exception, root.error());
  auto answer = resize_script_image(*root, path, options);
  if (!answer) return fail(ctx, exception, answer.error());
  return engine().string(*answer);
}

struct HostFunction {
  const char* name;
  JSObjectCallAsFunctionCallback fn;
  // Becomes the function's length in JavaScript; the callbacks check argc themselves and don't
  // rely on it.
  int arity;
};

constexpr HostFunction kFunctions[] = {
    {"__pnk_read", host_read, 1},
    {"__pnk_write", host_write, 2},
    {"__pnk_exists", host_exists, 1},
    {"__pnk_list", host_list, 1},
    {"__pnk_log", host_log, 1},
    {"__pnk_read_bytes", host_read_bytes, 1},
    {"__pnk_b64_decode", host_b64_decode, 1},
    {"__pnk_b64_encode", host_b64_encode, 1},
    {"__pnk_utf8_encode", host_utf8_encode, 1},
    {"__pnk_utf8_decode", host_utf8_decode, 1},
    {"__pnk_latin1_encode", host_latin1_encode, 1},
    {"__pnk_latin1_decode", host_latin1_decode, 1},
    {"__pnk_image_info", host_image_info, 1},
    {"__pnk_image_resize", host_image_resize, 2},
    {"__pnk_random_fill", host_random_fill, 1},
};

}  // namespace

std::expected<void, std::string> register_host_functions(jsc::Engine& e, const fs::path& root) {
  // The record is filled before the first function is defined, since engine() dereferences the
  // pointer without a check.
  t_run.engine = &e;
  t_run.root = root;
  // Stamps from an earlier run on this thread must not decide how this run's writes are checked.
  t_run.read_as.clear();
  for (const auto& f : kFunctions) {
    std::string error;
    // Stops at the first failure; functions defined before it remain on the engine.
    if (!e.define_function(f.name, f.fn, f.arity, error)) return std::unexpected(error);
  }
  return {};
}

// Moves an already registered run to another root without defining the functions again. The stamps
// are dropped with the old root, so files count as unread until the script reads them again.
void set_host_functions_root(const fs::path& root) {
  t_run.root = root;
  t_run.read_as.clear();
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_lenient(std::string_view text) {
  std::string t(util::trim_ws(text));
  while (!t.empty() && t.back() == '=') t.pop_back();
  // Empty input, or input of nothing but whitespace and padding, decodes to no bytes and is not an
  // error.
  if (t.empty()) return std::vector<std::uint8_t>{};
  while (t.size() % 4 != 0) t += '=';
  // Padding was removed and rebuilt to a multiple of four, so TWE becomes TWE= and gives the bytes
  // 4D 61. Invalid characters, including whitespace in the middle, are left for the decoder to
  // judge.
  return util::base64_decode(t);
}

std::string utf8_decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const char* rep = "\xEF\xBF\xBD";
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds for the second byte only; later bytes use the full continuation range. The narrower
    // bounds exclude overlong forms after E0 and F0, surrogates after ED and values above U+10FFFF
    // after F4.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    // Stray continuation bytes, C0, C1 and F5 to FF can't start a sequence, so each is replaced on
    // its own.
    if (need == 0) {
      out += rep;
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    bool ok = true;
    for (std::size_t n = 0; n < need; ++n, ++k) {
      if (k >= s.size()) { ok = false; break; }
      auto c = static_cast<unsigned char>(s[k]);
      bool in_range = n == 0 ? (c >= lo && c <= hi) : cont(k);
      if (!in_range) { ok = false; break; }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      // For E2 82 41 the check fails at 41, so E2 82 gives one replacement and 41 is then read as
      // A. For ED A0 80 it fails at once on A0, and the three bytes give three replacements.
      out += rep;
      i = k;  // the maximal subpart that was valid so far is replaced once
    }
  }
  return out;
}

}  // namespace pennorak::tools::runtime
