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

namespace pennorak::jsc {

inline constexpr std::string_view kHostName = "pennorak-script-host";
inline constexpr std::string_view kMemoryFlag = "--memory-mb";
// What a host may hold beyond the engine's own reservations.
inline constexpr std::uint64_t kHostMemoryMib = 2048;

// Writes the object as one line; false when the other side is gone.
bool send_json_line(int fd, const nlohmann::json& line);

// Bytes as they arrive, taken out line by line.
class LineBuffer {
 public:
  void append(const char* data, std::size_t n) { buffer_.append(data, n); }
  // The next whole line as a JSON value (discarded when it is not JSON).
  std::optional<nlohmann::json> next();

 private:
  std::string buffer_;
};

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
  static std::expected<HostProcess, std::string> start(const std::filesystem::path& path, std::uint64_t memory_mib,
                                                       std::string_view mode = {});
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

// In the host, first thing: ends it with the program, and applies the
// limit of `--memory-mb N` when given.
void enter_host(int argc, char** argv);

}  // namespace pennorak::jsc
