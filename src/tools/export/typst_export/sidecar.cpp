/*
 * Sends one compile request at a time to a confined Node process and gives back its JSON answer,
 * or the reason there is none. A request takes an idle process with the same memory bound from a
 * mutex-guarded pool, or starts one, then writes a line and polls for the answering line. The PDF
 * lands in the process's private folder and is moved to the caller's path before the process
 * returns to the pool. After a failed exchange the process is killed and reaped instead of being
 * pooled.
 */
#include "tools/export/typst_export/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/export/typst_export/environment.h"
#include "util/child_process.h"
#include "util/file_confinement.h"
#include "util/program_files.h"
#include "util/temp_dir.h"
#include "util/write_all.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Package downloads go to a closed loopback port: package imports are not
// served, and a document must not make the compiler reach the network.
constexpr const char* kNoNetwork = "http://127.0.0.1:9";
constexpr std::size_t kMaxIdle = 2;
// Bounds what is buffered from a process, so an answer without a newline cannot grow our memory
// indefinitely.
constexpr std::size_t kMaxAnswerBytes = 64u << 20;

std::string os_text(int err) { return std::strerror(err); }

// The JavaScript heap gets a share of the bound; the compiler itself
// allocates outside it.
std::uint64_t js_heap_mib(std::uint64_t memory) {
  // A quarter of the bound in MiB, kept within 64 to 1024: 3 GiB gives 768, 128 MiB would give 32
  // and is raised to 64, 8 GiB would give 2048 and is cut to 1024.
  return std::clamp<std::uint64_t>(memory / 4 / (1u << 20), 64, 1024);
}

// Owns one process with its pipe ends, error file and private folder. It serves one exchange at a
// time; once an exchange has failed the object is spent, because fail() has closed everything.
class Sidecar {
 public:
  ~Sidecar() { kill_and_reap(); }

  static std::expected<std::unique_ptr<Sidecar>, std::string> start(const fs::path& script, std::uint64_t memory) {
    // Its error output is kept to tell a memory bound from another crash.
    int err = ::memfd_create("typst-sidecar-stderr", MFD_CLOEXEC);
    // Its private folder: the compiler's empty workspace, data and cache.
    auto private_dir = util::TempDir::create(util::TempKind::Typst);
    // Until the Sidecar object exists nothing owns err, so both early returns close it by hand.
    if (!private_dir) {
      if (err >= 0) ::close(err);
      return std::unexpected(os_text(private_dir.error().value()));
    }

    util::ChildSpec spec = typst_sidecar_spec(script, memory, private_dir->path());
    // A failed memfd_create does not stop the start: the process then runs without the kept error
    // output, error_tail() returns nothing, and running out of memory is reported as Failed.
    if (err >= 0) spec.fds.push_back({err, 2});
    auto child = util::spawn_piped(std::move(spec), 0, 1);
    if (!child) {
      if (err >= 0) ::close(err);
      return std::unexpected("无法启动 node: " + child.error());
    }
    auto s = std::unique_ptr<Sidecar>(new Sidecar());
    s->pid_ = child->child.pid;
    s->to_ = child->to;
    s->from_ = child->from;
    s->err_ = err;
    s->memory_ = memory;
    s->private_dir_ = std::move(*private_dir);
    return s;
  }

  std::uint64_t memory() const { return memory_; }
  const fs::path& private_dir() const { return private_dir_.path(); }

  // Asks without blocking whether the process has ended. If it has, this call reaps it, and the
  // pid is forgotten because the system may give the number to another process.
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
    if (auto sent = util::write_all(to_, line); !sent) {
      // EPIPE means the process closed its input, usually by ending while idle, so its exit status
      // and error output explain more than the write error.
      if (sent.error() == EPIPE) return exited();
      return fail(SidecarFailure::Kind::Failed, os_text(sent.error()));
    }
    std::string answer;
    for (;;) {
      // A complete line already buffered wins over a cancel or a passed deadline. Bytes after its
      // newline stay in buffer_.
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
      // Waits at most 50 ms so that a cancel is noticed soon. The cast to milliseconds rounds
      // down, so with 0.4 ms left the timeout would be 0 and the loop would spin; adding 1 makes
      // it sleep.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 50)));
      if (n < 0 && errno != EINTR) return fail(SidecarFailure::Kind::Failed, os_text(errno));
      if (n <= 0) continue;
      char chunk[65536];
      ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // The cancel may have come during the poll or read, and is reported as such rather than as
        // a crash.
        if (cancel && cancel->is_cancelled()) return fail(SidecarFailure::Kind::Cancelled, "cancelled");
        return exited();
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
      if (buffer_.size() > kMaxAnswerBytes) return fail(SidecarFailure::Kind::Failed, "answer too large");
    }
    // Parsing with exceptions off yields a discarded value for malformed text, which is handled
    // like a non-object answer.
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return fail(SidecarFailure::Kind::Failed, "bad answer");
    // An answer carrying "fatal" counts as a failure of the process, so it is killed even though
    // it replied. Other answers, including those with compile errors, go back to the caller.
    if (auto f = parsed.find("fatal"); f != parsed.end()) {
      return fail(SidecarFailure::Kind::Failed, f->is_string() ? f->get<std::string>() : f->dump());
    }
    return parsed;
  }

 private:
  Sidecar() = default;


  // Kills first, then builds the failure, so no process is left running when the caller sees the
  // error.
  std::unexpected<SidecarFailure> fail(SidecarFailure::Kind kind, std::string text) {
    kill_and_reap();
    return std::unexpected(SidecarFailure{kind, std::move(text)});
  }

  // The process ended by itself: at its memory bound (the allocator or the
  // JavaScript heap says so), or for another reason.
  std::unexpected<SidecarFailure> exited() {
    int status = 0;
    // The status can be read only if waitpid returned this pid; otherwise the message stays
    // general.
    bool reaped = false;
    if (pid_ > 0) {
      pid_t r;
      while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      reaped = r == pid_;
      pid_ = -1;
    }
    // Must come before fail(), which closes the error file.
    std::string said = error_tail();
    std::string text = "Typst 编译进程已退出";
    if (reaped && WIFEXITED(status)) text += "（状态 " + std::to_string(WEXITSTATUS(status)) + "）";
    if (reaped && WIFSIGNALED(status)) text = "Typst 编译进程被信号 " + std::to_string(WTERMSIG(status)) + " 终止";
    // The cause is judged by the text on the error output, since an exit status or signal alone
    // does not tell a memory bound from another crash.
    bool out_of_memory = said.find("memory allocation of") != std::string::npos ||
                         said.find("out of memory") != std::string::npos ||
                         said.find("Out of memory") != std::string::npos ||
                         said.find("Cannot allocate memory") != std::string::npos;
    auto kind = out_of_memory ? SidecarFailure::Kind::OutOfMemory : SidecarFailure::Kind::Failed;
    return fail(kind, std::move(text));
  }

  // The last lines the process wrote to its error output.
  std::string error_tail() {
    if (err_ < 0) return {};
    off_t size = ::lseek(err_, 0, SEEK_END);
    if (size <= 0) return {};
    constexpr off_t kTail = 4096;
    // For 10000 bytes of output reading starts at 5904; for 4096 or fewer it starts at 0.
    off_t from = size > kTail ? size - kTail : 0;
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    ssize_t n = ::pread(err_, tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return tail;
  }

  // May run twice, from fail() and again from the destructor: descriptors and pid are reset to -1
  // so the second run closes nothing that was reopened under the same number. The private folder
  // is let go last, once the process can no longer write there.
  void kill_and_reap() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (err_ >= 0) ::close(err_);
    to_ = from_ = err_ = -1;
    util::kill_child_group(pid_);
    pid_ = -1;
    private_dir_ = util::TempDir();
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int err_ = -1;
  // The bound the process was started with; acquire() reuses it only for a request with the same
  // one.
  std::uint64_t memory_ = 0;
  util::TempDir private_dir_;
  std::string buffer_;
};

// Guards the idle pool. It is not held while a process starts or compiles, so calls can run side
// by side.
std::mutex g_pool_mutex;
std::vector<std::unique_ptr<Sidecar>>& idle_pool() {
  static auto* pool = new std::vector<std::unique_ptr<Sidecar>>();  // outlives exit-time destructors
  return *pool;
}

// Drops dead processes met on the way and takes the first live one with exactly this bound. Those
// with another bound stay pooled. The caller owns the result, which is out of the pool until
// released.
std::expected<std::unique_ptr<Sidecar>, std::string> acquire(std::uint64_t memory) {
  {
    std::lock_guard lock(g_pool_mutex);
    auto& pool = idle_pool();
    for (auto it = pool.begin(); it != pool.end();) {
      if (!(*it)->alive()) {
        it = pool.erase(it);
        continue;
      }
      if ((*it)->memory() == memory) {
        auto s = std::move(*it);
        pool.erase(it);
        return s;
      }
      ++it;
    }
  }
  auto script = typst_sidecar_script();
  if (!script) return std::unexpected(std::string("未找到 Typst 编译组件（tools/typst-sidecar，运行 scripts/deps 安装）"));
  return Sidecar::start(*script, memory);
}

void release(std::unique_ptr<Sidecar> s) {
  std::lock_guard lock(g_pool_mutex);
  auto& pool = idle_pool();
  // The front is the one released longest ago: with A and B idle, releasing C ends A and leaves B
  // and C.
  if (pool.size() == kMaxIdle) pool.erase(pool.begin());
  pool.push_back(std::move(s));
}

}  // namespace

util::ChildSpec typst_sidecar_spec(const fs::path& script, std::uint64_t memory, const fs::path& private_dir) {
  auto env = util::environment_without_proxies({"NODE_OPTIONS", "PENNORAK_TYPST_PRIVATE", "MALLOC_ARENA_MAX"});
  // Both spellings are set because programs differ in which one they read.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env.push_back(std::string(name) + "=" + kNoNetwork);
  env.push_back("PENNORAK_TYPST_PRIVATE=" + private_dir.string());
  // Each allocator arena reserves 64 MiB of address space, one per busy
  // thread: without a cap, whether a small compile fits the bound would
  // depend on how its threads happened to overlap.
  env.push_back("MALLOC_ARENA_MAX=2");

  util::ChildSpec spec;
  spec.argv = {"node", "--max-old-space-size=" + std::to_string(js_heap_mib(memory)), script.string()};
  spec.env = std::move(env);
  spec.cwd = script.parent_path();
  spec.address_space_limit = memory;
  // It talks over its standard input and output only: no socket of any
  // family, and no network even through one made some other way.
  spec.no_sockets = true;
  // It reads the system, its own script and packages and the fonts, and
  // writes only in its private folder.
  util::FileAccess files = util::system_file_access();
  std::error_code ec;
  // Each folder is listed as named and as resolved, so a symlinked node_modules stays readable at
  // its target. If it cannot be resolved, only the named path is listed.
  for (const fs::path& dir : {script.parent_path(), script.parent_path() / "node_modules"}) {
    files.read.push_back(dir);
    if (auto real = fs::canonical(dir, ec); !ec) files.read.push_back(real);
  }
  for (const auto& f : typst_font_folders()) files.read.push_back(f);
  // The user's own fonts, where the compiler looks for them.
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset and falls back to the folder under HOME.
  if (data && *data) files.read.push_back(fs::path(data) / "fonts");
  else if (home && *home) files.read.push_back(fs::path(home) / ".local/share/fonts");
  if (home && *home) files.read.push_back(fs::path(home) / ".fonts");
  files.write.push_back(private_dir);
  spec.files = std::move(files);
  return spec;
}

std::optional<fs::path> typst_sidecar_script() {
  auto dir = util::find_program_file(util::ProgramFiles::Data, "typst-sidecar");
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::path script = *dir / "sidecar.js";
  if (!fs::is_regular_file(script, ec)) return std::nullopt;
  return script;
}

std::expected<nlohmann::json, SidecarFailure> typst_sidecar_request(const nlohmann::json& request,
                                                                  Clock::time_point deadline,
                                                                  const util::CancelFlag& cancel,
                                                                  std::uint64_t memory) {
  auto sidecar = acquire(memory);
  if (!sidecar) return std::unexpected(SidecarFailure{SidecarFailure::Kind::Failed, sidecar.error()});
  // The compiler writes only in its private folder; the file is moved to
  // where the caller wants it from here.
  std::optional<fs::path> out;
  nlohmann::json asked = request;
  // Works on a copy, as the request is const and the caller's path must not reach the process,
  // which could not write there.
  if (auto o = asked.find("out"); o != asked.end() && o->is_string()) {
    out = fs::path(o->get<std::string>());
    *o = ((*sidecar)->private_dir() / "out.pdf").string();
  }
  // Without indentation, and with newlines inside strings escaped, the dump is a single line, as
  // the protocol needs. Invalid UTF-8 is replaced instead of throwing.
  std::string line = asked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  auto answer = (*sidecar)->exchange(line, deadline, cancel);
  if (answer && out) {
    fs::path written = (*sidecar)->private_dir() / "out.pdf";
    std::error_code ec;
    // No file is there when the compile produced none; the answer is then passed on as it is.
    if (fs::exists(written, ec)) {
      fs::rename(written, *out, ec);
      // A rename cannot cross file systems, so the file is copied over the target instead. A
      // successful copy clears ec, and the rename's error is not reported.
      if (ec && fs::copy_file(written, *out, fs::copy_options::overwrite_existing, ec)) fs::remove(written, ec);
      if (ec) (*answer)["writeError"] = ec.message();
    }
  }
  // Only after the move: the next request given this process writes to the same out.pdf.
  if (answer) release(std::move(*sidecar));
  return answer;
}

}  // namespace pennorak::tools
