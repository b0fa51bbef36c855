#pragma once
// The engine host (pennorak-script-host): a process of our own that runs
// engine work under a memory limit and can be killed, since the engine
// cannot be bounded inside the program (it aborts the whole process when
// its heap cannot grow, and native work such as one regular-expression
// match never looks at the time limit). One JSON object per line each way
// on its standard input and output.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/child_process.h"
#include "util/json_lines.h"

namespace pennorak::jsc {

inline constexpr std::string_view kHostName = "pennorak-script-host";
inline constexpr std::string_view kMemoryFlag = "--memory-mb";
// The address space of a host: 2 GiB for what a script holds, and room for
// the program's libraries and the engine's reservations (kept small in the
// host, see enter_host).
inline constexpr std::uint64_t kHostMemoryMib = 2560;

using util::send_json_line;
using LineBuffer = util::JsonLineBuffer;

// How a host that closed its output without an answer ended.
struct HostEnd {
  bool out_of_memory = false;  // it said an allocation failed
  std::string text;            // "ended unexpectedly (signal 9)"
};

class ReadyHosts;

// How a host is started: the program at `path` (empty: beside the program)
// with a memory limit of `memory_mib` and the extra argument `mode` (when
// not empty), without network and without any socket (it talks over the
// descriptors it is given), and reaching of the files only the system's
// read-only folders, its own program's folder and the `project` it serves
// (empty: none), so native code in it never sees the data folder. The
// caller adds the descriptors.
util::ChildSpec host_spec(const std::filesystem::path& path, std::uint64_t memory_mib, std::string_view mode = {},
                          const std::filesystem::path& project = {});

// The program's side: one started host, ended (killed if need be) when
// this object goes.
class HostProcess {
 public:
  // Starts the host at `path` (empty: beside the program) with a memory
  // limit of `memory_mib`, the extra argument `mode` (when not empty) and
  // the `project` it may reach (host_spec). With `ready` (the application
  // state's), a host of that kind started ahead is taken when there is
  // one, its engine already up.
  static std::expected<HostProcess, std::string> start(ReadyHosts* ready, const std::filesystem::path& path,
                                                       std::uint64_t memory_mib, std::string_view mode = {},
                                                       const std::filesystem::path& project = {});
  // Starts a new host now, whatever the program keeps ready.
  static std::expected<HostProcess, std::string> start_now(const std::filesystem::path& path,
                                                           std::uint64_t memory_mib, std::string_view mode = {},
                                                           const std::filesystem::path& project = {});
  HostProcess(HostProcess&& other) noexcept;
  HostProcess& operator=(HostProcess&&) = delete;
  ~HostProcess();

  int fd() const { return fd_; }
  // Waits up to `wait` for the host's next line; `line` stays empty when
  // none came (or it was not JSON). False once the host's output has closed.
  bool next_line(std::chrono::milliseconds wait, std::optional<nlohmann::json>& line);
  // Reaps a host whose output has closed.
  HostEnd ended();

 private:
  HostProcess(pid_t pid, int fd, int err) : pid_(pid), fd_(fd), err_(err) {}
  void read_errors();

  pid_t pid_ = -1;
  int fd_ = -1;
  int err_ = -1;
  LineBuffer out_;
  std::string errors_;  // the tail of the host's standard error
  bool out_of_memory_ = false;
};

// Hosts started ahead of their calls, one per kind (program, limit, mode),
// held by the application state: its thread and the hosts it holds end
// when it goes. Each host still serves a single call.
class ReadyHosts {
 public:
  struct Kind {
    std::filesystem::path path;
    std::uint64_t memory_mib = 0;
    std::string mode;
    std::filesystem::path project;  // the one it may reach, bound at its start
    bool operator==(const Kind&) const = default;
  };
  // Refill: a running program starts the next host of a kind as soon as
  // one is taken; a short command uses only what it asked for ahead.
  enum class Refill { No, Yes };
  explicit ReadyHosts(Refill refill) : refill_(refill) {}
  ReadyHosts(const ReadyHosts&) = delete;
  ReadyHosts& operator=(const ReadyHosts&) = delete;
  ~ReadyHosts();

  // Starts now a host (the one beside the program, with the usual limit,
  // `mode` and `project`) that the next start of that kind takes: a command
  // that knows which call is coming has the host load meanwhile.
  void start_ahead(std::string_view mode, const std::filesystem::path& project = {});
  // The ready host of that kind when one is there and still waiting; with
  // Refill::Yes the next one is asked for.
  std::unique_ptr<HostProcess> take(const Kind& kind);
  std::size_t count();

 private:
  void want(const Kind& kind);
  void start_wanted(std::stop_token stop);

  const Refill refill_;
  std::mutex m_;
  std::condition_variable_any wake_;  // a host is wanted
  std::condition_variable started_;   // a wanted host has been started (or failed to)
  std::vector<std::pair<Kind, std::unique_ptr<HostProcess>>> ready_;
  std::vector<Kind> wanted_;
  // A host dies with the thread that started it, so ready hosts come from
  // this thread, which lives as long as they do. Declared last: it stops
  // before the rest goes.
  std::jthread starter_;
};

// In the host, first thing: ends it with the program and applies the limit
// of `--memory-mb N` when given (or the one it inherited, when lower); the
// engine's reservations are then shrunk to fit (enter_engine_host).
void enter_host(int argc, char** argv);

}  // namespace pennorak::jsc
