/*
 * Kills and reaps finished workers on detached threads, with a shared count of those still running
 * that the exit handler waits to see at zero.
 */
#include "tools/pdf/pdf_worker_end.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/child_process.h"

namespace pennorak::tools {
namespace {

struct Ending {
  std::mutex m;
  std::condition_variable none_left;
  int in_flight = 0;
};

Ending& ending() {
  // Never destroyed: an ending thread may still run as the program exits.
  static auto* e = new Ending;
  return *e;
}

void wait_for_endings() {
  Ending& e = ending();
  std::unique_lock lock(e.m);
  e.none_left.wait(lock, [&] { return e.in_flight == 0; });
}

}  // namespace

void end_finished_pdf_worker(pid_t pid) {
  if (pid <= 0) return;
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(wait_for_endings); });
  Ending& e = ending();
  {
    std::lock_guard lock(e.m);
    // Counted before the thread starts; otherwise an exit in between would see zero and not wait
    // for it.
    ++e.in_flight;
  }
  auto end = [pid] {
    util::kill_child_group(pid);
    Ending& e = ending();
    std::lock_guard lock(e.m);
    if (--e.in_flight == 0) e.none_left.notify_all();
  };
  try {
    std::thread(end).detach();
  } catch (const std::system_error&) {
    // Runs the same work here, which also takes back the count added above.
    end();
  }
}

}  // namespace pennorak::tools
