#include "tools/runtime/script_host.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "util/base64.h"
#include "jsc/engine.h"
#include "jsc/host_process.h"
#include "tools/runtime/host_context.h"
#include "tools/runtime/runtime.h"

namespace pennorak::tools::runtime {
namespace {

using nlohmann::json;

constexpr int kIn = 0;
constexpr int kOut = 1;

// Lines to the program come from the script thread only, but a lock
// request and the outcome must never interleave.
std::mutex g_out;

void answer(const json& line) {
  std::lock_guard<std::mutex> l(g_out);
  jsc::send_json_line(kOut, line);
}

// The program's answers to lock requests, one at a time.
struct LockSlot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<json> value;
  bool closed = false;
};

ScriptWriteScopeHandle remote_write_scope(const json& scope, std::shared_ptr<LockSlot> slot) {
  if (!scope.is_object()) return nullptr;
  auto out = std::make_shared<ScriptWriteScope>();
  out->is_init_turn = scope.value("is_init_turn", false);
  out->agents_md_approved = scope.value("agents_md_approved", false);
  out->lock = [slot](std::string_view path) -> std::expected<ScriptWriteTarget, std::string> {
    std::unique_lock<std::mutex> l(slot->m);
    slot->value.reset();
    answer({{"lock", path}});
    slot->cv.wait(l, [&] { return slot->value || slot->closed; });
    if (!slot->value) return std::unexpected(std::string(kScriptCancelledText));
    const json& v = *slot->value;
    if (auto e = v.find("lock_error"); e != v.end() && e->is_string()) return std::unexpected(e->get<std::string>());
    auto t = v.find("lock");
    if (t == v.end() || !t->is_object()) return std::unexpected(std::string("script host: bad lock answer"));
    return ScriptWriteTarget{t->value("key", ""), t->value("path", "")};
  };
  return out;
}

// The run, handed from the thread that reads it to the engine thread.
struct PendingRun {
  std::mutex m;
  std::condition_variable cv;
  bool given = false;
  std::string root;
  std::string script;
  std::chrono::milliseconds timeout{30000};
  RunCancelFlag cancel;
  ScriptWriteScopeHandle scope;
};

}  // namespace

int run_script_host_process(int argc, char** argv) {
  jsc::enter_engine_host(argc, argv);
  // The engine starts while the run is still to come, so a host started
  // ahead of its call has the context and the prelude ready.
  auto pending = std::make_shared<PendingRun>();
  auto started = jsc::spawn_engine_thread("skill_run", [pending] {
    ScriptEngine engine;
    std::unique_lock<std::mutex> l(pending->m);
    pending->cv.wait(l, [&] { return pending->given; });
    json out;
    try {
      set_script_cancel_flag(pending->cancel);
      set_script_write_scope(pending->scope);
      auto run = execute_script(engine, pending->root, pending->script, pending->timeout);
      if (run)
        out = {{"result", std::move(run->result)}, {"written", std::move(run->written_paths)}};
      else
        out = {{"error", run.error()}};
    } catch (...) {
      out = {{"error", "script panicked"}};
    }
    answer(out);
    // The engine and the libraries keep their memory to the end; nothing
    // is left to tidy.
    _exit(0);
  });

  jsc::LineBuffer in;
  auto read_line = [&]() -> std::optional<json> {
    char chunk[65536];
    for (;;) {
      if (auto line = in.next()) return line;
      ssize_t n = read(kIn, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      in.append(chunk, static_cast<std::size_t>(n));
    }
  };
  auto request = read_line();
  // The engine thread may be running: no exit handlers.
  if (!request || !request->is_object()) _exit(2);
  if (!started) {
    answer({{"error", "spawn runtime thread: " + started.error()}});
    _exit(0);
  }
  // The program's own folders stay out of the project here as well.
  if (auto fences = request->find("fences"); fences != request->end() && fences->is_array())
    for (const auto& f : *fences)
      if (f.is_string()) core::fence_off_folder(f.get<std::string>());
  // Its temporaries are the program's, removed when a killed host left them.
  if (auto key = request->find("name_key"); key != request->end() && key->is_string())
    if (auto bytes = util::base64_decode(key->get<std::string>()))
      util::adopt_name_key({reinterpret_cast<const char*>(bytes->data()), bytes->size()});

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<LockSlot>();
  auto scope = remote_write_scope(request->value("scope", json()), slot);
  // The program's later lines: lock answers and the end of the run's time.
  std::thread([&read_line, cancel, slot] {
    while (auto line = read_line()) {
      if (line->contains("stop")) {
        cancel->store(true);
        continue;
      }
      std::lock_guard<std::mutex> l(slot->m);
      slot->value = std::move(*line);
      slot->cv.notify_all();
    }
    cancel->store(true);
    std::lock_guard<std::mutex> l(slot->m);
    slot->closed = true;
    slot->cv.notify_all();
  }).detach();

  {
    std::lock_guard<std::mutex> l(pending->m);
    pending->root = request->value("root", "");
    pending->script = request->value("script", "");
    pending->timeout = std::chrono::milliseconds(request->value("timeout_ms", 30000));
    pending->cancel = cancel;
    pending->scope = scope;
    pending->given = true;
  }
  pending->cv.notify_all();
  for (;;) pause();
}

}  // namespace pennorak::tools::runtime
