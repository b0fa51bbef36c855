#pragma once
// A headless Chromium of our own, driven over the DevTools protocol on a
// pipe (its descriptors 3 and 4, NUL-terminated JSON messages): no port is
// opened, so nothing else on the machine can drive it. It runs in a process
// group of its own, without IP sockets and in a network namespace with no
// route where the system allows one, with its own sandbox unless that fails
// to start, with a private throw-away folder that holds its profile and its
// temporaries, and with a watch on the memory of its process group.
#include <sys/types.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/cancel.h"
#include "util/group_memory.h"
#include "util/temp_dir.h"

namespace pennorak::shell {

class DevToolsBrowser {
 public:
  // Why a call did not get its answer.
  enum class Stop { Cancelled, TimedOut, Gone };
  struct CallError {
    std::optional<Stop> stop;  // none: the browser answered with an error
    std::string text;
  };
  using Clock = std::chrono::steady_clock;
  // Called on the reader thread for every event (a message without "id").
  using EventHandler = std::function<void(const nlohmann::json&)>;

  struct Options {
    // Looked up on PATH unless it holds a "/".
    std::string program = "chromium";
    // The browser is ended once it and what it started hold more than
    // this (by a memory watch), looked at every memory_check while
    // it starts or a call or wait runs on it...
    std::uint64_t memory_limit = util::kHelperMemoryLimit;
    std::chrono::milliseconds memory_check{50};
    // ...unless a watch is given, whose one bound it shares with the other
    // browsers and helpers on it.
    std::shared_ptr<util::MemoryWatch> memory_watch;
  };

  // Starts the browser and waits for its first answer, until the deadline
  // or a cancel. It starts inside its own sandbox; only when the sandbox
  // itself cannot start (the browser ends before it answers, saying so) is
  // it started without, and later starts in this process go straight
  // there. Any other early end fails this start only: the next one tries
  // the sandbox again. The error is a text for the user.
  static std::expected<std::shared_ptr<DevToolsBrowser>, std::string> start(const Options& options,
                                                                            Clock::time_point deadline,
                                                                            const util::CancelFlag& cancel);
  ~DevToolsBrowser();

  // Sends one command; its answer is dropped. False when the browser is gone.
  bool send(const std::string& method, const nlohmann::json& params, const std::string& session = {});
  // Sends one command and waits for its result until the deadline or cancel.
  std::expected<nlohmann::json, CallError> call(const std::string& method, const nlohmann::json& params,
                                                const std::string& session, Clock::time_point deadline,
                                                const util::CancelFlag& cancel);
  // Waits until done() holds (checked under the browser's lock, woken by
  // every message), the deadline passes, a cancel, or the browser ends.
  std::optional<Stop> wait(const std::function<bool()>& done, Clock::time_point deadline,
                           const util::CancelFlag& cancel);
  // Wakes wait(): for event handlers that changed what done() looks at.
  void notify();

  void set_event_handler(EventHandler handler);
  bool alive();
  // Whether it runs inside its own sandbox.
  bool own_sandbox() const { return own_sandbox_; }
  // Whether the memory watch ended it.
  // Whether the memory watch ended it; waits for a kill the watch is in
  // the middle of, which the browser's end may be seen before.
  bool over_memory() const {
    if (watch_) watch_->settle(watched_);
    return over_memory_;
  }
  // Kills the browser's whole process group; its folder goes with it.
  void kill();

 private:
  DevToolsBrowser() = default;
  static std::expected<std::shared_ptr<DevToolsBrowser>, std::string> launch(const Options& options,
                                                                             bool own_sandbox);
  void read_loop();
  void read_errors();
  // Whether what it said before it ended tells that its sandbox could not start.
  bool sandbox_refused();
  bool write_message(long long id, const std::string& method, const nlohmann::json& params,
                     const std::string& session);

  pid_t pid_ = -1;
  int to_ = -1;    // our end of its descriptor 3
  int from_ = -1;  // our end of its descriptor 4
  int err_ = -1;   // our end of its standard error (the reader's)
  bool own_sandbox_ = true;
  std::string errors_;        // the tail of its standard error, under m_
  bool errors_read_ = false;  // under m_: its standard error has ended
  util::TempDir folder_;
  std::atomic<bool> over_memory_{false};

  std::mutex write_m_;
  std::mutex m_;
  std::condition_variable cv_;
  bool gone_ = false;
  long long next_id_ = 1;
  std::map<long long, std::optional<nlohmann::json>> replies_;  // waited-for ids
  std::shared_ptr<EventHandler> handler_;
  std::shared_ptr<util::MemoryWatch> watch_;
  util::MemoryWatch::Id watched_ = 0;  // removed from the watch before it is reaped
};

}  // namespace pennorak::shell
