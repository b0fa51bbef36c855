/*
 * Wraps JavaScriptCore so that host code can run script under a stack bound and a time budget and
 * gets failures back as text. evaluate and call share one path: re-arm the time limit, enter the
 * engine, then return the value or turn the exception into text through exception_text and
 * display. settle builds on both to read a promise's outcome. Text enters through utf8_to_utf16
 * and leaves through utf16_to_utf8. The time-limit callback reports expiry through budget_spent_,
 * which the other methods only read.
 */
#include "jsc/engine.h"

#include "jsc/host_process.h"
#include "util/unicode.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

// Exported by JavaScriptCore but absent from its public headers.
extern "C" {
// These declarations are written by hand and C linkage carries no types, so a signature that
// differs from the library's would still link and then misbehave at run time.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit, JSShouldTerminateCallback callback,
                                         void* context);
void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);
int jsc_options_set_uint(const char* option, unsigned value);
}

namespace pennorak::jsc {
namespace {

// Engine threads have 32 MiB stacks; the engine may use most of it.
constexpr unsigned kMaxStackUsage = 24u * 1024 * 1024;

// Engine options belong to the whole process and are read when the engine starts up, so this runs
// once, before the first context group. The bound leaves 8 MiB of a 32 MiB stack for native
// frames.
void init_engine_once() {
  static std::once_flag once;
  std::call_once(once, [] { jsc_options_set_uint("maxPerThreadStackUsage", kMaxStackUsage); });
}

// The steady clock keeps the budget unaffected by changes to the system time.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes over the reference that a JSStringCreate or Copy call returns and releases it on every
// exit path. Copying is deleted because two holders would release the same reference twice.
struct JsString {
  JSStringRef ref;
  explicit JsString(JSStringRef r) : ref(r) {}
  ~JsString() {
    if (ref) JSStringRelease(ref);
  }
  JsString(const JsString&) = delete;
  JsString& operator=(const JsString&) = delete;
};

// The length is passed explicitly, so a NUL inside the text survives. The engine copies the
// characters, which lets the local buffer go on return.
JSStringRef make_js_string(std::string_view utf8) {
  std::u16string u = utf8_to_utf16(utf8);
  return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(u.data()), u.size());
}

// The span points into the engine's own buffer, so the caller must hold s until this returns.
std::string js_string_utf8(JSStringRef s, LoneSurrogate mode) {
  return utf16_to_utf8(std::span<const JSChar>(JSStringGetCharactersPtr(s), JSStringGetLength(s)), mode);
}

// Takes ownership of the heap-allocated function, so the closure and its captures are destroyed on
// the new thread once it has run.
void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

void enter_engine_host(int argc, char** argv) {
  enter_host(argc, argv);
  // Past it the engine interprets instead of compiling.
  constexpr unsigned kCompiledCodeBytes = 64u * 1024 * 1024;
  jsc_options_set_uint("jitMemoryReservationSize", kCompiledCodeBytes);
}

std::expected<void, std::string> spawn_engine_thread(const char* name, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kEngineThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The closure must outlive this call, since the detached thread may start after it returns.
  // thread_entry frees it.
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_entry, heap);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno. No thread took the closure in
  // that case, so it is freed here.
  if (rc != 0) {
    delete heap;
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
  }
  pthread_setname_np(tid, name);
  return {};
}

std::string utf16_to_utf8(std::span<const JSChar> u, LoneSurrogate mode) {
  std::string out;
  out.reserve(u.size());
  auto put = [&](char32_t c) { util::append_utf8(c, out); };
  for (std::size_t i = 0; i < u.size(); ++i) {
    char16_t c = u[i];
    // Only a high surrogate directly followed by a low one forms a pair. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600, and the extra step of i skips the low half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      put(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Reached by a high surrogate without its partner, also at the end of the input, and by a
      // low one standing alone.
      if (mode == LoneSurrogate::Escape)
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
      else
        put(0xFFFD);
    } else {
      put(c);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The default stands when the byte cannot lead a sequence or the input ends too early. Just
    // that one byte is consumed, so decoding resumes at the next.
    char32_t c = 0xFFFD;
    std::size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 6 && i + 1 < s.size()) {
      c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((b >> 4) == 14 && i + 2 < s.size()) {
      c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((b >> 3) == 30 && i + 3 < s.size()) {
      c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      n = 4;
    }
    i += n;
    // Code points above U+FFFF need two units: U+1F600 less 0x10000 is 0xF600, whose upper bits
    // 0x3D give D83D and lower ten bits 0x200 give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

Engine::Engine() {
  init_engine_once();
  group_ = JSContextGroupCreate();
  ctx_ = JSGlobalContextCreateInGroup(group_, nullptr);
}

Engine::~Engine() {
  JSGlobalContextRelease(ctx_);
  JSContextGroupRelease(group_);
}

// Called by the engine while script is running. Nothing here clears the flag again, so
// budget_spent() stays true for the life of the engine.
bool Engine::on_time_limit(JSContextRef, void* self) {
  static_cast<Engine*>(self)->budget_spent_.store(true);
  return true;  // the engine never asks again after a false
}

void Engine::set_cpu_budget(double seconds) {
  budget_seconds_ = seconds;
  budget_start_ns_ = now_ns();
  has_budget_ = true;
  arm_budget();
}

// With a budget of 2 s and 0.5 s gone since set_cpu_budget, the next entry gets 1.5 s. Time spent
// between entries counts as well. The 1 ms floor keeps the limit positive once the budget is used
// up, so a further entry is still cut short.
void Engine::arm_budget() {
  if (!has_budget_) return;
  double left = budget_seconds_ - static_cast<double>(now_ns() - budget_start_ns_) / 1e9;
  if (left < 0.001) left = 0.001;
  JSContextGroupSetExecutionTimeLimit(group_, left, &Engine::on_time_limit, this);
}

// Line numbering starts at 1, which the places reported by exception_text rely on. The returned
// value is not protected from garbage collection: a caller that keeps it in heap memory must
// protect it itself.
std::expected<JSValueRef, std::string> Engine::evaluate(std::string_view source, std::string_view url) {
  JsString src(make_js_string(source));
  JsString name(make_js_string(url));
  arm_budget();
  JSValueRef exc = nullptr;
  JSValueRef v = JSEvaluateScript(ctx_, src.ref, nullptr, name.ref, 1, &exc);
  if (exc) return std::unexpected(exception_text(exc, url));
  return v;
}

std::expected<JSValueRef, std::string> Engine::call(JSObjectRef fn, std::span<const JSValueRef> args) {
  arm_budget();
  JSValueRef exc = nullptr;
  JSValueRef v = JSObjectCallAsFunction(ctx_, fn, nullptr, args.size(), args.data(), &exc);
  if (exc) return std::unexpected(exception_text(exc));
  return v;
}

// A conversion can run the script's own toString and throw; that second exception is dropped and
// the text is empty.
std::string Engine::display(JSValueRef value) const {
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx_, value, &exc);
  if (!s) return {};
  JsString held(s);
  return js_string_utf8(s, LoneSurrogate::Escape);
}

std::string Engine::exception_text(JSValueRef exception, std::string_view url) const {
  std::string text = display(exception);
  if (url.empty() || !JSValueIsObject(ctx_, exception)) return text;
  JSObjectRef obj = JSValueToObject(ctx_, exception, nullptr);
  auto prop = [&](const char* key) -> JSValueRef {
    JsString k(JSStringCreateWithUTF8CString(key));
    return JSObjectGetProperty(ctx_, obj, k.ref, nullptr);
  };
  long line = 0, col = 0;
  if (display(prop("sourceURL")) == url) {
    line = static_cast<long>(JSValueToNumber(ctx_, prop("line"), nullptr));
    col = static_cast<long>(JSValueToNumber(ctx_, prop("column"), nullptr));
  } else {
    // Thrown inside a library: the first frame of the script names the place.
    std::string stack = display(prop("stack"));
    std::string marker = std::string(url) + ":";
    auto at = stack.find(marker);
    if (at != std::string::npos) {
      const char* p = stack.c_str() + at + marker.size();
      char* end = nullptr;
      line = std::strtol(p, &end, 10);
      if (end && *end == ':') col = std::strtol(end + 1, nullptr, 10);
    }
  }
  if (line >= 1) text += col >= 1 ? fmt::format(" at line {}, col {}", line, col) : fmt::format(" at line {}", line);
  return text;
}

JSValueRef Engine::string(std::string_view utf8) const {
  JsString s(make_js_string(utf8));
  return JSValueMakeString(ctx_, s.ref);
}

// On failure out is left untouched, and the exception goes to the caller's slot, so a host
// function can pass its own exception pointer straight through.
bool Engine::to_string(JSValueRef value, std::string& out, LoneSurrogate mode, JSValueRef* exception) const {
  JSStringRef s = JSValueToStringCopy(ctx_, value, exception);
  if (!s) return false;
  JsString held(s);
  out = js_string_utf8(s, mode);
  return true;
}

// The C API creates only plain Error objects directly, so the constructor is looked up on the
// global object and called.
JSValueRef Engine::type_error(std::string_view message) const {
  JSValueRef arg = string(message);
  JSValueRef ctor = get_global("TypeError");
  JSObjectRef c = JSValueToObject(ctx_, ctor, nullptr);
  return JSObjectCallAsConstructor(ctx_, c, 1, &arg, nullptr);
}

JSValueRef Engine::error(std::string_view message) const {
  JSValueRef arg = string(message);
  return JSObjectMakeError(ctx_, 1, &arg, nullptr);
}

JSValueRef Engine::uint8_array(std::span<const std::uint8_t> bytes, JSValueRef* exception) const {
  JSObjectRef arr = JSObjectMakeTypedArray(ctx_, kJSTypedArrayTypeUint8Array, bytes.size(), exception);
  if (!arr) return nullptr;
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (!bytes.empty()) {
    void* p = JSObjectGetTypedArrayBytesPtr(ctx_, arr, exception);
    if (!p) return nullptr;
    // The pointer is to the start of the backing buffer, so the array's own offset is added.
    std::memcpy(static_cast<std::uint8_t*>(p) + JSObjectGetTypedArrayByteOffset(ctx_, arr, nullptr), bytes.data(),
                bytes.size());
  }
  return arr;
}

bool Engine::define_function(const char* name, JSObjectCallAsFunctionCallback fn, int arity, std::string& error) {
  JsString n(JSStringCreateWithUTF8CString(name));
  JSObjectRef f = JSObjectMakeFunctionWithCallback(ctx_, n.ref, fn);
  JSValueRef exc = nullptr;
  JsString len(JSStringCreateWithUTF8CString("length"));
  // The engine gives callback functions no arity of their own.
  JSObjectSetProperty(ctx_, f, len.ref, JSValueMakeNumber(ctx_, arity), kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum, &exc);
  // A failure to set the length is dropped; only the assignment to the global object decides the
  // result.
  exc = nullptr;
  JSObjectSetProperty(ctx_, global(), n.ref, f, kJSPropertyAttributeNone, &exc);
  if (exc) {
    error = exception_text(exc);
    return false;
  }
  return true;
}

JSValueRef Engine::get_global(const char* name) const {
  JsString n(JSStringCreateWithUTF8CString(name));
  return JSObjectGetProperty(ctx_, global(), n.ref, nullptr);
}

void Engine::set_global(const char* name, JSValueRef value) const {
  JsString n(JSStringCreateWithUTF8CString(name));
  JSObjectSetProperty(ctx_, global(), n.ref, value, kJSPropertyAttributeNone, nullptr);
}

JSValueRef Engine::property(JSValueRef object, const char* key) const {
  JsString k(JSStringCreateWithUTF8CString(key));
  return JSObjectGetProperty(ctx_, JSValueToObject(ctx_, object, nullptr), k.ref, nullptr);
}

std::expected<Engine::Settled, std::string> Engine::settle(JSValueRef value) {
  static constexpr std::string_view kSettle =
      "(p) => { const s = { state: 0, value: undefined }; "
      "p.then((v) => { s.state = 1; s.value = v; }, (e) => { s.state = 2; s.value = e; }); return s; }";
  JSValueRef promise_ctor = get_global("Promise");
  // A thenable that is not a Promise instance counts as a plain value and is returned as
  // fulfilled.
  bool is_promise = value && promise_ctor && JSValueIsObject(ctx_, promise_ctor) && JSValueIsObject(ctx_, value) &&
                    JSValueIsInstanceOfConstructor(ctx_, value, JSValueToObject(ctx_, promise_ctor, nullptr), nullptr);
  if (!is_promise) return Settled{Settled::State::Fulfilled, value};
  auto settle_fn = evaluate(kSettle, "settle.js");
  if (!settle_fn) return std::unexpected(settle_fn.error());
  // The handlers attached by then run as jobs before call returns, so a promise that can settle by
  // now has already written its state.
  auto state = call(JSValueToObject(ctx_, *settle_fn, nullptr), std::span<const JSValueRef>(&value, 1));
  if (!state) return std::unexpected(state.error());
  // Checked before the state is read, because a terminated run may have left jobs undone.
  if (budget_spent()) return Settled{Settled::State::Pending, nullptr};
  double st = JSValueToNumber(ctx_, property(*state, "state"), nullptr);
  JSValueRef settled = property(*state, "value");
  if (st == 1) return Settled{Settled::State::Fulfilled, settled};
  if (st == 2) return Settled{Settled::State::Rejected, settled};
  return Settled{Settled::State::Pending, settled};
}

}  // namespace pennorak::jsc
