#pragma once
// The engine host (pennorak-script-host): a process of our own that runs
// engine work under a memory limit and can be killed, since the engine
// cannot be bounded inside the program (it aborts the whole process when
// its heap cannot grow, and native work such as one regular-expression
// match never looks at the time limit). One JSON object per line each way
// on its standard input and output.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The program's side: one started host, ended (killed if need be) when
// this object goes.
class HostProcess {
 public:
  // Starts the host at `path` (empty: beside the program) with a memory
  // limit of `memory_mib` and the extra argument `mode` (when not empty).
  // A running program (util/running_program.h) hands out a host of that
  // kind started ahead, its engine already up, and starts the next one.
  static std::expected<HostProcess, std::string> start(const std::filesystem::path& path, std::uint64_t memory_mib,
                                                       std::string_view mode = {});
  // Starts a new host now, whatever the program keeps ready.
  static std::expected<HostProcess, std::string> start_now(const std::filesystem::path& path,
                                                           std::uint64_t memory_mib, std::string_view mode = {});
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

// Starts now a host (the one beside the program, with the usual limit and
// `mode`) that the next start() of that kind takes: a command that knows
// which call is coming has the host load meanwhile.
void start_host_ahead(std::string_view mode);

// How many hosts a running program holds ready, started ahead of calls.
std::size_t ready_host_count();

// In the host, first thing: ends it with the program and applies the limit
// of `--memory-mb N` when given (or the one it inherited, when lower); the
// engine's reservations are then shrunk to fit (enter_engine_host).
void enter_host(int argc, char** argv);

}  // namespace pennorak::jsc
