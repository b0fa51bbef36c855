/*
 * Keeps the program's path and a restart flag for the whole process, and swaps the process for a
 * new one through execv. The path is guarded by a mutex and the flag is atomic. A serve token
 * crosses that exec as an open descriptor whose number stands in the environment, so it has to be
 * handed over before exec_program is called. The next process takes it once, because taking it
 * clears the variable and closes the descriptor.
 */
#include "shell/process_restart.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pennorak::shell {
namespace {

std::mutex g_path_m;
std::optional<std::filesystem::path> g_program;
std::atomic<bool> g_restart{false};

// Exactly 64 lowercase hex digits, so "AB" fails on both length and case.
bool is_token(std::string_view t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void record_program_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::lock_guard<std::mutex> l(g_path_m);
  // A failed lookup leaves the earlier value alone; with none recorded, exec_program returns an
  // error instead of running anything.
  if (!ec && !exe.empty()) g_program = exe;
}

std::optional<std::filesystem::path> program_path() {
  std::lock_guard<std::mutex> l(g_path_m);
  return g_program;
}

void request_restart() { g_restart.store(true); }
bool restart_requested() { return g_restart.load(); }

std::string exec_program(const std::vector<std::string>& args) {
  auto exe = program_path();
  if (!exe) return "cannot restart: the program file is unknown";
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow the strings in args, which outlive the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe->c_str(), argv.data());
  return std::string("cannot restart: ") + std::strerror(errno);
}

std::expected<void, std::string> hand_over_serve_token(const std::string& token) {
  int fd = ::memfd_create("pennorak-serve-token", 0);  // inherited across exec on purpose
  if (fd < 0) return std::unexpected(std::string("cannot keep the serve token: ") + std::strerror(errno));
  if (::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(std::string("cannot keep the serve token: ") + std::strerror(err));
  }
  ::setenv(kServeTokenFdVariable, std::to_string(fd).c_str(), 1);
  return {};
}

std::optional<std::string> take_serve_token() {
  const char* raw = std::getenv(kServeTokenFdVariable);
  if (!raw) return std::nullopt;
  char* end = nullptr;
  long fd = std::strtol(raw, &end, 10);
  ::unsetenv(kServeTokenFdVariable);
  // An empty value parses as 0 and is refused with the standard streams; "7x" is refused because
  // parsing stops at the x.
  if (*end != '\0' || fd < 3 || fd > 1 << 20) return std::nullopt;
  // Only ever our own memory file: a stray number must not close another fd.
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !target.string().starts_with("/memfd:pennorak-serve-token")) return std::nullopt;
  // One byte more than a token, so a longer file reads as 65 and is refused.
  char buf[65];
  ssize_t n = ::pread(static_cast<int>(fd), buf, sizeof buf, 0);
  ::close(static_cast<int>(fd));
  if (n != 64) return std::nullopt;
  std::string token(buf, 64);
  if (!is_token(token)) return std::nullopt;
  return token;
}

}  // namespace pennorak::shell
