#pragma once
// A thin layer over JavaScriptCore's C API: one context group and one
// global context per engine, UTF-8 <-> engine strings, exceptions as texts,
// byte arrays, host functions and a CPU-time budget. An engine belongs to
// the thread that created it; run it on a thread from spawn_engine_thread.
#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::jsc {

inline constexpr std::size_t kEngineThreadStack = 32u * 1024 * 1024;

// Starts a detached thread with a 32 MiB stack running fn; on failure the
// system's error text.
std::expected<void, std::string> spawn_engine_thread(const char* name, std::function<void()> fn);

// In the host, first thing: enter_host (host_process.h), then the space
// reserved for compiled code shrinks from 1 GiB, so the engine fits under
// the host's address-space limit.
void enter_engine_host(int argc, char** argv);

// How a lone UTF-16 surrogate becomes UTF-8.
enum class LoneSurrogate {
  Escape,       // "\uD800": a backslash, u and four upper-case hex digits
  Replacement,  // U+FFFD
};

std::string utf16_to_utf8(std::span<const JSChar> units, LoneSurrogate mode);
std::u16string utf8_to_utf16(std::string_view utf8);

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  JSGlobalContextRef ctx() const { return ctx_; }
  JSObjectRef global() const { return JSContextGetGlobalObject(ctx_); }

  // Limits the CPU time of each entry into script code from now on; the
  // budget is what is left of `seconds` counted from this call. Once spent,
  // running script code is terminated and budget_spent() turns true.
  void set_cpu_budget(double seconds);
  // Re-arms the engine's limit with what is left of the budget; call before
  // each entry into script code (the engine restarts its count per entry).
  void arm_budget();
  bool budget_spent() const { return budget_spent_.load(); }

  // Evaluates source; the value, or the exception's text.
  std::expected<JSValueRef, std::string> evaluate(std::string_view source, std::string_view url);
  // Calls fn(this=undefined, args); the value or the exception's text.
  std::expected<JSValueRef, std::string> call(JSObjectRef fn, std::span<const JSValueRef> args);

  // The text of a thrown value: its string form, and where it was thrown
  // ("{} at line {}, col {}") when it carries a line in the script `url`.
  std::string exception_text(JSValueRef exception, std::string_view url = {}) const;

  JSValueRef string(std::string_view utf8) const;
  // ToString of a value; false when the conversion threw (exception set).
  bool to_string(JSValueRef value, std::string& out, LoneSurrogate mode, JSValueRef* exception) const;
  std::string display(JSValueRef value) const;  // never throws; "" on failure

  // A new TypeError with the message.
  JSValueRef type_error(std::string_view message) const;
  JSValueRef error(std::string_view message) const;

  // A new Uint8Array over a new buffer holding a copy of bytes.
  JSValueRef uint8_array(std::span<const std::uint8_t> bytes, JSValueRef* exception) const;

  // Defines a global function with the given arity.
  bool define_function(const char* name, JSObjectCallAsFunctionCallback fn, int arity, std::string& error);

  JSValueRef get_global(const char* name) const;
  void set_global(const char* name, JSValueRef value) const;
  // A property of an object value (undefined when it is not an object).
  JSValueRef property(JSValueRef object, const char* key) const;

  // What a script's value comes to once the job queue has run (the engine
  // runs it whenever control returns from script code): a promise's
  // outcome, or the value itself. Pending also when the budget ran out
  // meanwhile; the error is the text of a failed settle step.
  struct Settled {
    enum class State { Fulfilled, Pending, Rejected };
    State state;
    JSValueRef value;
  };
  std::expected<Settled, std::string> settle(JSValueRef value);

 private:
  static bool on_time_limit(JSContextRef ctx, void* self);

  JSContextGroupRef group_ = nullptr;
  JSGlobalContextRef ctx_ = nullptr;
  double budget_seconds_ = 0;
  std::int64_t budget_start_ns_ = 0;
  bool has_budget_ = false;
  std::atomic<bool> budget_spent_{false};
};

}  // namespace pennorak::jsc
