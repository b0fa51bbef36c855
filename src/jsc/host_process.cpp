#include "jsc/host_process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/rewrite_lock.h"
#include "util/child_process.h"
#include "util/program_files.h"
#include "util/unicode.h"

extern char** environ;

namespace pennorak::jsc {
namespace {

using nlohmann::json;

void limit_memory(std::uint64_t mib) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow needs far more address space than any limit; the
  // program bounds this build through the sanitizer's resident-size limit.
  (void)mib;
#else
  rlimit rl{};
  getrlimit(RLIMIT_AS, &rl);
  rlim_t want = static_cast<rlim_t>(mib) << 20;
  if (rl.rlim_max == RLIM_INFINITY || want < rl.rlim_max) rl.rlim_max = want;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_AS, &rl);
#endif
  // Each malloc arena reserves 64 MiB of address space; few are needed here.
  mallopt(M_ARENA_MAX, 2);
}

std::uint64_t memory_flag(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != kMemoryFlag) continue;
    std::string_view v(argv[i + 1]);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) return n;
  }
  return 0;
}

constexpr std::size_t kErrorTail = 8192;

// Texts a host leaves on standard error when an allocation failed: the
// engine's, the C++ library's, the sanitizer's.
constexpr std::string_view kMemoryMarks[] = {"out of memory", "memoryexhaustion", "bad_alloc", "rss limit",
                                             "cannot allocate memory"};
constexpr std::size_t kLongestMark = 32;

// The environment of the host: the program's.
std::vector<std::string> host_environment([[maybe_unused]] std::uint64_t memory_mib) {
  std::vector<std::string> env;
  [[maybe_unused]] bool has_asan = false;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
#if defined(__SANITIZE_ADDRESS__)
    if (v.starts_with("ASAN_OPTIONS=")) {
      has_asan = true;
      v += fmt::format(":hard_rss_limit_mb={}", memory_mib);
    }
#endif
    env.push_back(std::move(v));
  }
#if defined(__SANITIZE_ADDRESS__)
  // See limit_memory: this build's host is bounded by its resident size.
  if (!has_asan) env.push_back(fmt::format("ASAN_OPTIONS=hard_rss_limit_mb={}", memory_mib));
#endif
  return env;
}

// The host program: the one beside the program unless a path is given.
std::filesystem::path host_path(const std::filesystem::path& path) {
  return path.empty() ? util::program_file(util::ProgramFiles::Modules, kHostName) : path;
}

ReadyHosts::Kind kind_of(const std::filesystem::path& path, std::uint64_t memory_mib, std::string_view mode,
                         const std::filesystem::path& project) {
  std::error_code ec;
  std::filesystem::path real = project.empty() ? project : std::filesystem::weakly_canonical(project, ec);
  return {host_path(path), memory_mib, std::string(mode), ec ? project : real};
}

}  // namespace

ReadyHosts::~ReadyHosts() {
  // The thread first (it may be starting one), then the hosts it started.
  if (starter_.joinable()) {
    starter_.request_stop();
    starter_.join();
  }
}

void ReadyHosts::start_wanted(std::stop_token stop) {
  std::unique_lock l(m_);
  for (;;) {
    if (!wake_.wait(l, stop, [&] { return !wanted_.empty(); })) break;
    Kind kind = wanted_.front();
    l.unlock();
    auto host = HostProcess::start(nullptr, kind.path, kind.memory_mib, kind.mode, kind.project);
    l.lock();
    wanted_.erase(wanted_.begin());
    if (host) ready_.emplace_back(std::move(kind), std::make_unique<HostProcess>(std::move(*host)));
    started_.notify_all();
  }
  // Nothing more is started: whoever waits for a wanted host stops waiting.
  wanted_.clear();
  started_.notify_all();
}

void ReadyHosts::want(const Kind& kind) {
  std::lock_guard l(m_);
  for (const auto& [k, host] : ready_)
    if (k == kind) return;
  if (std::find(wanted_.begin(), wanted_.end(), kind) != wanted_.end()) return;
  wanted_.push_back(kind);
  if (!starter_.joinable()) starter_ = std::jthread([this](std::stop_token stop) { start_wanted(stop); });
  wake_.notify_one();
}

void ReadyHosts::start_ahead(std::string_view mode, const std::filesystem::path& project) {
  want(kind_of({}, kHostMemoryMib, mode, project));
}

std::unique_ptr<HostProcess> ReadyHosts::take(const Kind& kind) {
  std::unique_ptr<HostProcess> host;
  {
    std::unique_lock l(m_);
    // One being started is there in a moment (a spawn does not wait for
    // the host to load).
    started_.wait(l, [&] { return std::find(wanted_.begin(), wanted_.end(), kind) == wanted_.end(); });
    auto it = std::find_if(ready_.begin(), ready_.end(), [&](const auto& e) { return e.first == kind; });
    if (it != ready_.end()) {
      host = std::move(it->second);
      ready_.erase(it);
    }
  }
  if (refill_ == Refill::Yes) want(kind);
  // A host has nothing to say before its call, so any output means it has ended.
  if (host) {
    pollfd p{host->fd(), POLLIN, 0};
    if (poll(&p, 1, 0) != 0) return nullptr;
  }
  return host;
}

std::size_t ReadyHosts::count() {
  std::lock_guard l(m_);
  return ready_.size();
}

std::expected<HostProcess, std::string> HostProcess::start(ReadyHosts* ready, const std::filesystem::path& path_in,
                                                           std::uint64_t memory_mib, std::string_view mode,
                                                           const std::filesystem::path& project) {
  ReadyHosts::Kind kind = kind_of(path_in, memory_mib, mode, project);
  if (ready)
    if (auto host = ready->take(kind)) return std::move(*host);
  return start_now(kind.path, memory_mib, mode, kind.project);
}

util::ChildSpec host_spec(const std::filesystem::path& path_in, std::uint64_t memory_mib, std::string_view mode,
                          const std::filesystem::path& project) {
  const std::filesystem::path path = host_path(path_in);
  util::ChildSpec spec;
  spec.argv = {path.string(), std::string(kMemoryFlag), std::to_string(memory_mib)};
  if (!mode.empty()) spec.argv.emplace_back(mode);
  spec.env = host_environment(memory_mib);
  spec.no_sockets = true;
  // Bound before it runs, so its threads (the engine's, the sanitizer's)
  // are all bound from their start.
  spec.files = util::system_file_access();
  spec.files->read.push_back(path.parent_path());
  if (!project.empty()) {
    spec.files->write.push_back(project);
    // Its writes into the project take the write locks every writer takes.
    if (auto locks = core::write_lock_folder()) spec.files->write.push_back(*locks);
  }
  return spec;
}

std::expected<HostProcess, std::string> HostProcess::start_now(const std::filesystem::path& path_in,
                                                               std::uint64_t memory_mib, std::string_view mode,
                                                               const std::filesystem::path& project) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(std::string(std::strerror(errno)));
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(sv[0]);
    close(sv[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  util::ChildSpec spec = host_spec(path_in, memory_mib, mode, project);
  const std::string exe = spec.argv[0];
  spec.fds = {{sv[1], 0}, {sv[1], 1}, {err[1], 2}};
  auto child = util::spawn_child(spec);
  close(sv[1]);
  close(err[1]);
  if (!child) {
    close(sv[0]);
    close(err[0]);
    return std::unexpected(fmt::format("{}: {}", exe, child.error()));
  }
  return HostProcess(child->pid, sv[0], err[0]);
}

HostProcess::HostProcess(HostProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      fd_(std::exchange(o.fd_, -1)),
      err_(std::exchange(o.err_, -1)),
      out_(std::move(o.out_)),
      errors_(std::move(o.errors_)),
      out_of_memory_(o.out_of_memory_) {}

HostProcess::~HostProcess() {
  if (pid_ > 0) util::kill_child_group(pid_);
  if (fd_ >= 0) close(fd_);
  if (err_ >= 0) close(err_);
}

void HostProcess::read_errors() {
  char chunk[4096];
  ssize_t n = read(err_, chunk, sizeof chunk);
  if (n <= 0) {
    if (n == 0 || errno != EINTR) {
      close(err_);
      err_ = -1;
    }
    return;
  }
  // What the host logs (a script's log lines) goes to the program's own.
  (void)!write(2, chunk, static_cast<std::size_t>(n));
  // The marks are looked for as the text comes, since a memory map may follow.
  std::size_t from = errors_.size() > kLongestMark ? errors_.size() - kLongestMark : 0;
  errors_.append(chunk, static_cast<std::size_t>(n));
  std::string fresh = util::ascii_lower(std::string_view(errors_).substr(from));
  for (auto mark : kMemoryMarks)
    if (fresh.find(mark) != std::string::npos) out_of_memory_ = true;
  if (errors_.size() > kErrorTail) errors_.erase(0, errors_.size() - kErrorTail);
}

bool HostProcess::next_line(std::chrono::milliseconds wait, std::optional<nlohmann::json>& line) {
  line.reset();
  if (auto l = out_.next()) {
    if (!l->is_discarded()) line = std::move(*l);
    return true;
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {err_, POLLIN, 0}};
  int rc = poll(fds, err_ >= 0 ? 2 : 1, static_cast<int>(wait.count()));
  if (rc < 0) return errno == EINTR;
  if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) read_errors();
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    out_.append(chunk, static_cast<std::size_t>(n));
    if (auto l = out_.next(); l && !l->is_discarded()) line = std::move(*l);
  }
  return true;
}

HostEnd HostProcess::ended() {
  // The host has closed its output: it is ending, so its status follows.
  int status = 0;
  pid_t r = -1;
  for (int i = 0; i < 100; ++i) {
    r = waitpid(pid_, &status, WNOHANG);
    if (r > 0 || (r < 0 && errno != EINTR)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (r == 0) {
    kill(pid_, SIGKILL);
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  if (r == pid_) pid_ = -1;
  while (err_ >= 0) read_errors();
  HostEnd end{out_of_memory_, "ended unexpectedly"};
  if (r < 0) return end;
  if (WIFSIGNALED(status))
    end.text += fmt::format(" (signal {})", WTERMSIG(status));
  else
    end.text += fmt::format(" (exit code {})", WEXITSTATUS(status));
  return end;
}

void enter_host(int argc, char** argv) {
  // The host never outlives the program that waits for it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Another process of the user (another helper) may not read or write its
  // memory through /proc or ptrace: exec made it dumpable again.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (auto mib = memory_flag(argc, argv)) limit_memory(mib);
}

}  // namespace pennorak::jsc
