/*
 * Sends Typst requests to a node child process and reads the answers, one JSON object per line in
 * each direction over two pipes. typst_sidecar_request takes an idle process from a shared pool or
 * starts one, runs a single exchange and returns the process only if that succeeded. Any failure,
 * timeout or cancellation inside the exchange kills the child, so a late answer can never be taken
 * for the reply to a later request. The mutex guards the pool alone; a process in use belongs to
 * one caller.
 */
#include "tools/typst_export/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

extern char** environ;

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Package downloads go to a closed loopback port: package imports are not
// served, and a document must not make the compiler reach the network.
constexpr const char* kNoNetwork = "http://127.0.0.1:9";
// Limits idle processes, not running ones: three simultaneous requests may use three children, and
// when they finish two are kept and the third is killed.
constexpr std::size_t kMaxIdle = 2;
constexpr std::size_t kMaxAnswerBytes = 64u << 20;

std::string os_text(int err) { return std::strerror(err); }

// Owns one child and the parent's ends of its pipes. It has no lock of its own, so just one thread
// may use it at a time. A pid_ or descriptor of -1 means already released.
class Sidecar {
 public:
  ~Sidecar() { kill_and_reap(); }

  static std::expected<std::unique_ptr<Sidecar>, std::string> start(const fs::path& script) {
    static std::once_flag ignore_sigpipe;
    // A sidecar that died must show up as a write error, not end the program.
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    int in[2], out[2];
    // O_CLOEXEC keeps these ends out of other children. A copy held by another process would keep
    // a pipe open and hide the end of input from its reader.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      // Saved first because the close calls may overwrite errno.
      int e = errno;
      ::close(in[0]);
      ::close(in[1]);
      return std::unexpected(os_text(e));
    }
    // dup2 onto 0 and 1 yields descriptors without the close-on-exec flag, so just these two pipe
    // ends survive into node. The child also changes to the script's folder before it runs, so a
    // relative script path would be looked up from there.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, script.parent_path().c_str());

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      auto name = kv.substr(0, kv.find('='));
      // NO_PROXY is dropped and not set again, since it could exempt hosts from the closed proxy
      // set below.
      if (name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY" || name == "NO_PROXY" ||
          name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy")
        continue;
      env_store.emplace_back(kv);
    }
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      env_store.push_back(std::string(name) + "=" + kNoNetwork);
    // Pointers are collected only after env_store is complete; a later push_back could reallocate
    // it and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string node = "node", arg = script.string();
    char* argv[] = {node.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv, envp.data());
    // The child's ends must be closed here too. While the parent held out[1], read would never
    // report end of file after the child died.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return std::unexpected("无法启动 node: " + os_text(rc));
    }
    // std::make_unique cannot reach the private constructor.
    auto s = std::unique_ptr<Sidecar>(new Sidecar());
    s->pid_ = pid;
    s->to_ = in[1];
    s->from_ = out[0];
    return s;
  }

  // Does not block: waitpid with WNOHANG gives 0 for a running child. An exited one is reaped
  // here, and clearing pid_ prevents a later kill from hitting a reused pid.
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  std::expected<nlohmann::json, SidecarFailure> exchange(const std::string& line, Clock::time_point deadline,
                                                         const util::CancelFlag& cancel) {
    if (auto sent = write_all(line); !sent) return fail(SidecarFailure::Kind::Failed, sent.error());
    std::string answer;
    for (;;) {
      // Looks in the buffer before polling, as one read may bring a whole line or more. Bytes
      // after the newline stay for the next exchange.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        break;
      }
      if (cancel && cancel->is_cancelled()) return fail(SidecarFailure::Kind::Cancelled, "cancelled");
      auto now = Clock::now();
      if (now >= deadline) return fail(SidecarFailure::Kind::TimedOut, "timed out");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{from_, POLLIN, 0};
      // Waits at most 50 ms at a time so that cancellation is noticed soon: with 2000 ms left it
      // polls for 50. The added 1 makes up for truncation; with 0.4 ms left the count is 0, and
      // poll would otherwise return at once and spin.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 50)));
      if (n < 0 && errno != EINTR) return fail(SidecarFailure::Kind::Failed, os_text(errno));
      if (n <= 0) continue;
      char chunk[65536];
      ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return fail(SidecarFailure::Kind::Failed, exit_text());
      buffer_.append(chunk, static_cast<std::size_t>(got));
      // Counts all buffered bytes, so a child that never sends a newline is stopped past 67108864
      // bytes.
      if (buffer_.size() > kMaxAnswerBytes) return fail(SidecarFailure::Kind::Failed, "answer too large");
    }
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return fail(SidecarFailure::Kind::Failed, "bad answer");
    // An answer with a fatal key counts as a failure of the process itself, so the child is killed
    // and not reused.
    if (auto f = parsed.find("fatal"); f != parsed.end()) {
      return fail(SidecarFailure::Kind::Failed, f->is_string() ? f->get<std::string>() : f->dump());
    }
    return parsed;
  }

 private:
  Sidecar() = default;

  std::expected<void, std::string> write_all(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(to_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(n < 0 && errno == EPIPE ? exit_text() : os_text(errno));
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::unexpected<SidecarFailure> fail(SidecarFailure::Kind kind, std::string text) {
    kill_and_reap();
    return std::unexpected(SidecarFailure{kind, std::move(text)});
  }

  // Reaps the child to learn how it ended and clears pid_, so the kill_and_reap that follows in
  // fail() only closes the pipes.
  std::string exit_text() {
    if (pid_ <= 0) return "Typst 编译进程已退出";
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return "Typst 编译进程已退出（状态 " + std::to_string(WEXITSTATUS(status)) + "）";
      if (WIFSIGNALED(status)) return "Typst 编译进程被信号 " + std::to_string(WTERMSIG(status)) + " 终止";
    }
    return "Typst 编译进程已退出";
  }

  // Can run twice, from fail() and again from the destructor, because the members are reset to -1.
  // The wait is repeated after EINTR so that no zombie remains.
  void kill_and_reap() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

std::mutex g_pool_mutex;
std::vector<std::unique_ptr<Sidecar>>& idle_pool() {
  static auto* pool = new std::vector<std::unique_ptr<Sidecar>>();  // outlives exit-time destructors
  return *pool;
}

std::expected<std::unique_ptr<Sidecar>, std::string> acquire() {
  {
    std::lock_guard lock(g_pool_mutex);
    auto& pool = idle_pool();
    // Children may have died while idle, so dead ones are discarded until a live one turns up.
    // Starting a new process happens after the lock is released and does not hold up other
    // requests.
    while (!pool.empty()) {
      auto s = std::move(pool.back());
      pool.pop_back();
      if (s->alive()) return s;
    }
  }
  auto script = typst_sidecar_script();
  if (!script) return std::unexpected(std::string("未找到 Typst 编译组件（tools/typst-sidecar，运行 scripts/deps 安装）"));
  return Sidecar::start(*script);
}

void release(std::unique_ptr<Sidecar> s) {
  std::lock_guard lock(g_pool_mutex);
  auto& pool = idle_pool();
  // With a full pool the sidecar is not moved, and its destructor ends the child once the
  // parameter goes away, after the lock is released.
  if (pool.size() < kMaxIdle) pool.push_back(std::move(s));
}

}  // namespace

// Prefers the copy beside the executable over the one in the source tree, which is a candidate
// only in builds that define PENNORAK_SOURCE_ROOT.
std::optional<fs::path> typst_sidecar_script() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(exe.parent_path() / "typst-sidecar" / "sidecar.js");
#ifdef PENNORAK_SOURCE_ROOT
  candidates.push_back(fs::path(PENNORAK_SOURCE_ROOT) / "tools" / "typst-sidecar" / "sidecar.js");
#endif
  for (auto& c : candidates) {
    std::error_code sec;
    if (fs::is_regular_file(c, sec)) return c;
  }
  return std::nullopt;
}

std::expected<nlohmann::json, SidecarFailure> typst_sidecar_request(const nlohmann::json& request,
                                                                  Clock::time_point deadline,
                                                                  const util::CancelFlag& cancel) {
  auto sidecar = acquire();
  if (!sidecar) return std::unexpected(SidecarFailure{SidecarFailure::Kind::Failed, sidecar.error()});
  // The compact dump escapes newlines inside strings, so the one appended is the only raw newline
  // and marks the end of the request. Invalid UTF-8 is replaced, where the default handler would
  // throw.
  std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  auto answer = (*sidecar)->exchange(line, deadline, cancel);
  if (answer) release(std::move(*sidecar));
  return answer;
}

}  // namespace pennorak::tools
