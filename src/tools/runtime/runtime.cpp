#include "tools/runtime/runtime.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/sandbox.h"
#include "jsc/engine.h"
#include "tools/runtime/assets.h"
#include "tools/runtime/diagnostics.h"
#include "tools/runtime/normalize.h"
#include "tools/runtime/ops.h"
#include "util/unicode.h"

namespace pennorak::tools::runtime {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kScriptUrl = "script.js";
constexpr const char* kTimeoutText = "script timeout";

struct Bundle {
  std::string_view name;
  bool (*wanted)(std::string_view lower);
};

bool has(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

constexpr Bundle kBundles[] = {
    {"exceljs",
     [](std::string_view t) {
       return has(t, "exceljs") || (has(t, "workbook") && has(t, "addworksheet")) || has(t, "xlsx.writefile") ||
              has(t, "xlsx.writebuffer");
     }},
    {"docx", [](std::string_view t) { return has(t, "docx"); }},
    {"pptxgenjs", [](std::string_view t) { return has(t, "pptxgenjs"); }},
    {"pdf-lib", [](std::string_view t) { return has(t, "pdflib") || has(t, "pdf-lib"); }},
};

constexpr std::string_view kMainCaller =
    "\n(() => { if (typeof main !== 'function') throw new Error('Script must define function main()'); "
    "return main(); })()\n";

// An engine failure, or "script timeout" when the budget ended it.
std::string engine_failure(const jsc::Engine& e, std::string text) {
  return e.budget_spent() ? std::string(kTimeoutText) : std::move(text);
}

std::expected<nlohmann::json, std::string> script_result_to_json(jsc::Engine& e, JSValueRef v) {
  if (JSValueIsUndefined(e.ctx(), v)) return std::unexpected(std::string("script returned undefined"));
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueCreateJSONString(e.ctx(), v, 0, &exc);
  if (exc) return std::unexpected(engine_failure(e, e.exception_text(exc)));
  if (!s) return std::unexpected(std::string("script returned a non-JSON value"));
  std::string text = jsc::utf16_to_utf8(std::span<const JSChar>(JSStringGetCharactersPtr(s), JSStringGetLength(s)),
                                        jsc::LoneSurrogate::Replacement);
  JSStringRelease(s);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("script returned a non-JSON value"));
  return j;
}

struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::expected<ScriptOutput, std::string>> value;
};

}  // namespace

std::expected<ScriptOutput, std::string> execute_script(const fs::path& root_in, const std::string& script,
                                                        std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  auto root = core::canonical_project_root(root_in.native());
  if (!root) return std::unexpected(root.error().text());

  jsc::Engine e;
  // The engine's own limit stands in for a loop limit: script code that
  // runs past the run's time is terminated.
  e.set_cpu_budget(std::chrono::duration<double>(timeout).count());
  clear_script_written_paths();
  if (auto reg = register_host_functions(e, *root); !reg) return std::unexpected(reg.error());

  auto prelude = script_runtime_text("prelude.js");
  if (!prelude) return std::unexpected(std::string("failed to init helpers: prelude missing"));
  if (auto r = e.evaluate(*prelude, "prelude.js"); !r)
    return std::unexpected(fmt::format("failed to init helpers: {}", engine_failure(e, r.error())));

  std::string normalized = normalize_script(script);
  std::string lower = util::to_lower_full(normalized);
  for (const auto& b : kBundles) {
    if (!b.wanted(lower)) continue;
    if (std::chrono::steady_clock::now() - start > timeout) return std::unexpected(std::string(kTimeoutText));
    auto source = script_runtime_text(fmt::format("bundle/{}.js", b.name));
    if (!source) return std::unexpected(fmt::format("failed to load bundle {}: not built in", b.name));
    if (auto r = e.evaluate(*source, fmt::format("{}.js", b.name)); !r)
      return std::unexpected(fmt::format("failed to load bundle {}: {}", b.name, engine_failure(e, r.error())));
    if (auto shim = script_runtime_text(fmt::format("shim-{}.js", b.name)); shim && !shim->empty())
      if (auto r = e.evaluate(*shim, fmt::format("shim-{}.js", b.name)); !r)
        return std::unexpected(fmt::format("failed to init {} shim: {}", b.name, engine_failure(e, r.error())));
  }

  auto value = e.evaluate(normalized + std::string(kMainCaller), kScriptUrl);
  if (!value) {
    if (e.budget_spent()) return std::unexpected(std::string(kTimeoutText));
    return std::unexpected(append_runtime_hint(value.error()));
  }
  auto settled = e.settle(*value);
  if (!settled) return std::unexpected(fmt::format("microtask queue failed: {}", engine_failure(e, settled.error())));
  if (e.budget_spent()) return std::unexpected(std::string(kTimeoutText));
  using State = jsc::Engine::Settled::State;
  if (settled->state == State::Pending) {
    return std::unexpected(std::string("script promise never settled (pending after run_jobs)"));
  }
  if (settled->state == State::Rejected) {
    return std::unexpected(append_runtime_hint("script rejected: " + e.exception_text(settled->value, kScriptUrl)));
  }
  JSValueRef v = settled->value;
  auto json = script_result_to_json(e, v);
  if (!json) return std::unexpected(json.error());
  return ScriptOutput{std::move(*json), take_script_written_paths()};
}

std::expected<ScriptOutput, ToolError> run_script_with_timeout(const fs::path& root, const std::string& script,
                                                                RunLimits limits,
                                                                std::optional<std::string> script_path,
                                                                TurnScopeHandle scope, util::CancelFlag cancel) {
  auto channel = std::make_shared<Channel>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto started = jsc::spawn_engine_thread("skill_run", [channel, flag, scope, root, script, timeout = limits.timeout] {
    std::expected<ScriptOutput, std::string> out = std::unexpected(std::string("script panicked"));
    try {
      set_script_turn_scope(scope);
      set_script_cancel_flag(flag);
      out = execute_script(root, script, timeout);
      set_script_cancel_flag(nullptr);
      set_script_turn_scope(nullptr);
    } catch (...) {
      out = std::unexpected(std::string("script panicked"));
    }
    {
      std::lock_guard<std::mutex> l(channel->m);
      channel->value = std::move(out);
    }
    channel->cv.notify_all();
  });
  if (!started) return std::unexpected(ToolError::execution("spawn runtime thread: " + started.error()));

  auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count());
  auto report = [&](std::string_view message) -> std::unexpected<ToolError> {
    return std::unexpected(ToolError::structured(report_script_error(script, message, script_path, secs)));
  };
  auto finish = [&](std::expected<ScriptOutput, std::string> out, bool after_timeout)
      -> std::expected<ScriptOutput, ToolError> {
    if (out) return std::move(*out);
    if (after_timeout && util::to_lower_full(out.error()).find("cancelled by host") != std::string::npos)
      return report(kTimeoutText);
    return report(out.error());
  };

  // Waits until the deadline in short steps, so a cancelled turn stops waiting.
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline) -> bool {
    std::unique_lock<std::mutex> l(channel->m);
    while (!channel->value) {
      if (cancel && cancel->is_cancelled()) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      channel->cv.wait_for(l, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return true;
  };

  auto start = std::chrono::steady_clock::now();
  if (wait_until(start + limits.timeout)) return finish(std::move(*channel->value), false);
  flag->store(true);
  if (cancel && cancel->is_cancelled()) return report(kScriptCancelledText);
  if (wait_until(std::chrono::steady_clock::now() + limits.grace)) return finish(std::move(*channel->value), true);
  return report(kTimeoutText);
}

}  // namespace pennorak::tools::runtime
