#include "shell/pdf_worker_ahead.h"

#include <fcntl.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/pdf/pdf_worker_start.h"
#include "util/json_read.h"
#include "util/unicode.h"

namespace pennorak::shell {
namespace {

namespace tl = pennorak::tools;

// The one worker started ahead, until a call takes it; a take waits for a
// start in flight rather than start a second worker beside it.
struct Ahead {
  std::mutex m;
  std::condition_variable done;
  bool starting = false;
  std::optional<tl::StartedPdfWorker> ready;
};

Ahead& ahead() {
  // Never destroyed: the start thread may still run at exit.
  static auto* a = new Ahead;
  return *a;
}

void start_on(const std::filesystem::path& project, const std::string& text) {
  std::optional<tl::StartedPdfWorker> started;
  // Opened as the call opens it: resolved under the root, walked beneath
  // it, a regular file.
  if (auto resolved = core::resolve_read_path(project, text)) {
    if (auto opened = core::open_beneath(project, *resolved, O_RDONLY)) {
      if (auto file = core::open_regular_file(core::fd_path(opened->get()))) {
        if (auto w = tl::start_pdf_worker(file->get(), tl::kPdfWorkerMemory)) started = *w;
      }
    }
  }
  Ahead& a = ahead();
  std::lock_guard lock(a.m);
  a.ready = started;
  a.starting = false;
  a.done.notify_all();
}

// At exit, one no call took is ended with the program rather than after it.
void end_untaken() {
  Ahead& a = ahead();
  std::optional<tl::StartedPdfWorker> left;
  {
    std::unique_lock lock(a.m);
    a.done.wait(lock, [&] { return !a.starting; });
    left = std::exchange(a.ready, std::nullopt);
  }
  if (left) tl::discard_pdf_worker(*left);
}

}  // namespace

void start_pdf_worker_ahead(std::string_view args, const std::filesystem::path& project) {
  auto parsed = util::parse_json(args);
  if (!parsed || !parsed->is_object()) return;
  auto path = parsed->find("path");
  if (path == parsed->end() || !path->is_string()) return;
  std::string text = path->get<std::string>();
  if (!util::ascii_lower(std::filesystem::path(text).extension().string()).ends_with(".pdf")) return;
  Ahead& a = ahead();
  {
    std::lock_guard lock(a.m);
    if (a.starting || a.ready) return;
    a.starting = true;
  }
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(end_untaken); });
  // Where no thread can be started the call starts its own worker.
  try {
    std::thread([project, text = std::move(text)] { start_on(project, text); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(a.m);
    a.starting = false;
    a.done.notify_all();
  }
}

}  // namespace pennorak::shell

extern "C" bool pennorak_take_ready_pdf_worker(dev_t dev, ino_t ino, std::uint64_t memory,
                                               pennorak::tools::StartedPdfWorker* out) {
  auto& a = pennorak::shell::ahead();
  std::optional<pennorak::tools::StartedPdfWorker> ready;
  {
    std::unique_lock lock(a.m);
    a.done.wait(lock, [&] { return !a.starting; });
    ready = std::exchange(a.ready, std::nullopt);
  }
  if (!ready) return false;
  if (ready->dev != dev || ready->ino != ino || ready->memory != memory) {
    pennorak::tools::discard_pdf_worker(*ready);
    return false;
  }
  *out = *ready;
  return true;
}
