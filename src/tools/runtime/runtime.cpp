/*
 * Runs one JavaScript script, with code for both sides of a process boundary. On the program's
 * side, run_script_with_timeout starts a host process, sends it the run as JSON and loops over the
 * lines that come back, answering lock requests until a result or an error arrives. On the host's
 * side, execute_script loads the needed libraries into a prepared ScriptEngine, calls main(),
 * settles its promise and turns the value into JSON. Time is limited twice, by the engine's budget
 * inside the host and by a deadline outside it, and both report the same timeout text.
 */
#include "tools/runtime/runtime.h"

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "util/base64.h"
#include "jsc/engine.h"
#include "jsc/host_process.h"
#include "tools/runtime/assets.h"
#include "tools/runtime/diagnostics.h"
#include "tools/runtime/normalize.h"
#include "tools/runtime/ops.h"
#include "tools/io_plan.h"
#include "util/unicode.h"

namespace pennorak::tools::runtime {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kScriptUrl = "script.js";
constexpr const char* kTimeoutText = "script timeout";

// The predicate is given the script in lower case, so its search texts must be lower case too. The
// name also picks the assets: "docx" leads to bundle/docx.js and shim-docx.js.
struct Bundle {
  std::string_view name;
  bool (*wanted)(std::string_view lower);
};

bool has(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

// A plain text search decides, so a mention inside a string literal is enough to load a library.
// Libraries are evaluated in the order of this table.
constexpr Bundle kBundles[] = {
    {"exceljs",
     [](std::string_view t) {
       // A script may use the library without naming it: wb.xlsx.writeFile('a.xlsx') is matched
       // through "xlsx.writefile", while "workbook" counts only together with "addworksheet".
       return has(t, "exceljs") || (has(t, "workbook") && has(t, "addworksheet")) || has(t, "xlsx.writefile") ||
              has(t, "xlsx.writebuffer");
     }},
    {"docx", [](std::string_view t) { return has(t, "docx"); }},
    {"pptxgenjs", [](std::string_view t) { return has(t, "pptxgenjs"); }},
    {"pdf-lib", [](std::string_view t) { return has(t, "pdflib") || has(t, "pdf-lib"); }},
};

// The leading newline ends a trailing // comment in the script, which would otherwise swallow this
// call. The value of the whole evaluation is what main() returns, often a promise.
constexpr std::string_view kMainCaller =
    "\n(() => { if (typeof main !== 'function') throw new Error('Script must define function main()'); "
    "return main(); })()\n";

// An engine failure, or "script timeout" when the budget ended it.
std::string engine_failure(const jsc::Engine& e, std::string text) {
  return e.budget_spent() ? std::string(kTimeoutText) : std::move(text);
}

// Stringifying can run script code such as toJSON, so an exception here may also be the spent
// budget. A cyclic object raises an exception, whereas a function yields no string at all and is
// reported as a non-JSON value.
std::expected<nlohmann::json, std::string> script_result_to_json(jsc::Engine& e, JSValueRef v) {
  if (JSValueIsUndefined(e.ctx(), v)) return std::unexpected(std::string("script returned undefined"));
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueCreateJSONString(e.ctx(), v, 0, &exc);
  if (exc) return std::unexpected(engine_failure(e, e.exception_text(exc)));
  if (!s) return std::unexpected(std::string("script returned a non-JSON value"));
  std::string text = jsc::utf16_to_utf8(std::span<const JSChar>(JSStringGetCharactersPtr(s), JSStringGetLength(s)),
                                        jsc::LoneSurrogate::Replacement);
  // The string was created for this function, which has to release it; the text has been copied
  // out by then.
  JSStringRelease(s);
  // With exceptions turned off, a parse failure comes back as a discarded value, tested on the
  // next line.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("script returned a non-JSON value"));
  return j;
}

// The program's fenced folders, which the host fences off in its turn.
nlohmann::json fenced_folder_texts() {
  auto out = nlohmann::json::array();
  for (const auto& f : core::fenced_folders()) out.push_back(f.string());
  return out;
}

}  // namespace

// The project root is not known yet, so the host functions are registered with an empty path and
// execute_script supplies the real one later. Failures do not throw: they stay in init_error,
// which execute_script checks before it uses the engine.
ScriptEngine::ScriptEngine() {
  if (auto reg = register_host_functions(engine, {}); !reg) {
    init_error = reg.error();
    return;
  }
  auto prelude = script_runtime_text("prelude.js");
  if (!prelude) {
    init_error = "failed to init helpers: prelude missing";
    return;
  }
  if (auto r = engine.evaluate(*prelude, "prelude.js"); !r) init_error = fmt::format("failed to init helpers: {}", r.error());
}

std::expected<ScriptOutput, std::string> execute_script(const fs::path& root, const std::string& script,
                                                        std::chrono::milliseconds timeout) {
  ScriptEngine engine;
  return execute_script(engine, root, script, timeout);
}

std::expected<ScriptOutput, std::string> execute_script(ScriptEngine& ready, const fs::path& root_in,
                                                        const std::string& script, std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  auto root = core::canonical_project_root(root_in.native());
  if (!root) return std::unexpected(root.error().text());
  if (!ready.init_error.empty()) return std::unexpected(ready.init_error);

  jsc::Engine& e = ready.engine;
  // The engine's own limit stands in for a loop limit: script code that
  // runs past the run's time is terminated.
  e.set_cpu_budget(std::chrono::duration<double>(timeout).count());
  // Emptied before any of the run's code executes, so that the list taken at the end holds this
  // run's writes alone.
  clear_script_written_paths();
  set_host_functions_root(*root);

  std::string normalized = normalize_script(script);
  // The lowered copy serves the library search only; the engine gets the normalized text with its
  // case intact.
  std::string lower = util::to_lower_full(normalized);
  for (const auto& b : kBundles) {
    if (!b.wanted(lower)) continue;
    // Wall-clock time since the start of the call, checked before each library is loaded.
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
    // A timeout is reported bare, without the hint that other script errors receive.
    if (e.budget_spent()) return std::unexpected(std::string(kTimeoutText));
    return std::unexpected(append_runtime_hint(value.error()));
  }
  auto settled = e.settle(*value);
  if (!settled) return std::unexpected(fmt::format("microtask queue failed: {}", engine_failure(e, settled.error())));
  // Comes before the state checks so that a promise left pending because time ran out is reported
  // as a timeout, not as one that never settled.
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
  // Whole seconds for the error report only; 1500 ms would read as 1. The deadline below uses the
  // exact value.
  auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count());
  auto report = [&](std::string_view message) -> std::unexpected<ToolError> {
    return std::unexpected(ToolError::structured(report_script_error(script, message, script_path, secs)));
  };
  // A host that ended without an answer: the script's failure when it ran
  // out of memory, else one of the host itself.
  auto host_ended = [&](jsc::HostProcess& host) -> std::unexpected<ToolError> {
    auto end = host.ended();
    if (end.out_of_memory) return report(fmt::format("script ran out of memory (limit {} MiB)", limits.memory_mib));
    return std::unexpected(ToolError::structured(report_host_failure("script host " + end.text, script_path)));
  };

  auto host = jsc::HostProcess::start(limits.ready, limits.host, limits.memory_mib, {}, root);
  if (!host) return std::unexpected(ToolError::execution("start script host: " + host.error()));
  nlohmann::json run{{"root", root.string()},
                     {"script", script},
                     {"timeout_ms", limits.timeout.count()},
                     {"scope", nullptr},
                     {"fences", fenced_folder_texts()},
                     {"name_key", util::base64_encode(util::name_key_bytes())}};
  if (scope) run["scope"] = {{"is_init_turn", scope->is_init_turn}, {"agents_md_approved", scope->agents_md_approved}};
  if (!jsc::send_json_line(host->fd(), run)) return host_ended(*host);

  // Counted from after the run was sent, so starting the host does not use up the script's time.
  auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  bool stopped = false;
  for (;;) {
    if (cancel && cancel->is_cancelled()) return report(kScriptCancelledText);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Host calls are refused from here on; a script that does not end
      // within the grace period is ended with its host.
      if (stopped) return report(kTimeoutText);
      // With the default limits, the stop goes out after 30 s and the run is given up about 2 s
      // later. A result that arrives in between is still returned as a success.
      stopped = true;
      jsc::send_json_line(host->fd(), {{"stop", true}});
      deadline = now + limits.grace;
    }
    std::optional<nlohmann::json> line;
    // The short wait brings the loop back to the cancel flag and the deadline even while the host
    // is silent.
    if (!host->next_line(std::chrono::milliseconds(50), line)) return host_ended(*host);
    if (!line || !line->is_object()) continue;
    // The script thread in the host blocks until it gets an answer, so each branch has to fill in
    // a reply, refusals included.
    if (auto lock = line->find("lock"); lock != line->end() && lock->is_string()) {
      nlohmann::json reply;
      if (!scope) {
        reply = {{"lock_error", "script host: no turn to lock in"}};
      } else if (auto target = script_write_locked(*scope, lock->get<std::string>())) {
        reply = {{"lock", {{"key", target->key}, {"path", target->path.string()}}}};
      } else {
        reply = {{"lock_error", target.error()}};
      }
      jsc::send_json_line(host->fd(), reply);
      continue;
    }
    if (auto error = line->find("error"); error != line->end() && error->is_string()) {
      std::string text = error->get<std::string>();
      // Once stopped, a failure with this text is the consequence of the timeout and is reported
      // as such. Other errors keep their own text even after the stop.
      if (stopped && util::to_lower_full(text).find("cancelled by host") != std::string::npos) return report(kTimeoutText);
      return report(text);
    }
    // Only the key's presence is tested, since the value may be of any JSON type, including null
    // when main() returned null.
    if (line->contains("result")) {
      ScriptOutput out{(*line)["result"], {}};
      if (auto w = line->find("written"); w != line->end() && w->is_array())
        for (const auto& p : *w)
          if (p.is_string()) out.written_paths.push_back(p.get<std::string>());
      return out;
    }
  }
}

}  // namespace pennorak::tools::runtime
