#include "shell/devtools_pipe.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/child_process.h"
#include "util/temp_dir.h"
#include "util/write_all.h"

extern char** environ;

namespace pennorak::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A message longer than this means a browser gone wrong: printed PDFs come
// back in chunks of a few hundred kilobytes.
constexpr std::size_t kMaxMessage = 256u << 20;

// Whether Chromium's own sandbox can start here: it refuses to run as
// root, and without a setuid helper it needs user namespaces in which it
// may map its user, which some systems refuse. Asked of a child made for
// the purpose (one thread, as unshare wants).
bool own_sandbox_can_start() {
  if (::geteuid() == 0) return false;
  std::string map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET) != 0) ::_exit(1);
    int fd = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size()) ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> browser_argv(const fs::path& profile, bool own_sandbox) {
  std::vector<std::string> argv = {
      "chromium",
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-component-extensions-with-background-pages",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-breakpad",
      "--no-service-autorun",
      "--password-store=basic",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--mute-audio",
      "--hide-scrollbars",
      "--disable-features=Translate,MediaRouter,OptimizationHints,DialMediaRouteProvider",
      // Whatever slips past the request filter (a preconnect, a socket)
      // goes to a proxy that is not there, loopback included.
      "--proxy-server=http://127.0.0.1:9",
      "--proxy-bypass-list=<-loopback>",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--js-flags=--max-old-space-size=2048"};
  // Where its sandbox cannot start, the page is held by the request
  // filter, the dead proxy, the socket filter and, where one can be made,
  // the network namespace.
  if (!own_sandbox) argv.push_back("--no-sandbox");
  argv.push_back("about:blank");
  return argv;
}

// Whether the socket Chromium makes in a folder of its own in temp fits
// the path of a local socket.
bool fits_socket_paths(const fs::path& temp) {
  constexpr std::string_view kBelow = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
  return temp.native().size() + kBelow.size() < sizeof(sockaddr_un{}.sun_path);
}

// Ours, without proxies or a display, and with a home of its own so that
// nothing of the browser's is left in the user's.
std::vector<std::string> browser_env(const fs::path& profile) {
  auto env = util::environment_without_proxies({"DISPLAY", "WAYLAND_DISPLAY", "HOME", "DBUS_SESSION_BUS_ADDRESS"});
  std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_"); });
  env.push_back("HOME=" + profile.string());
  env.push_back("XDG_CONFIG_HOME=" + (profile / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (profile / "cache").string());
  // Its temporaries go with the profile, not into the system's folder,
  // unless the socket it keeps there would not fit a socket's path: then it
  // could not start.
  if (fits_socket_paths(profile / "tmp")) {
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TMPDIR="); });
    env.push_back("TMPDIR=" + (profile / "tmp").string());
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  return env;
}


}  // namespace

std::expected<std::shared_ptr<DevToolsBrowser>, std::string> DevToolsBrowser::start() {
  auto profile = util::TempDir::create("pennorak-print-");
  if (!profile) return std::unexpected(std::string("cannot make a profile folder"));
  std::error_code ec;
  if (!fs::create_directory(profile->path() / "tmp", ec) || ec)
    return std::unexpected(std::string("cannot make a profile folder"));
  util::ChildSpec spec;
  spec.argv = browser_argv(profile->path(), own_sandbox_can_start());
  spec.env = browser_env(profile->path());
  spec.cwd = profile->path();
  spec.no_network = true;
  auto child = util::spawn_piped(std::move(spec), 3, 4);
  if (!child) return std::unexpected("cannot start chromium: " + child.error());
  std::shared_ptr<DevToolsBrowser> b(new DevToolsBrowser);
  b->pid_ = child->child.pid;
  b->to_ = child->to;
  b->from_ = child->from;
  b->profile_ = std::move(*profile);
  std::thread([b] { b->read_loop(); }).detach();
  return b;
}

DevToolsBrowser::~DevToolsBrowser() { kill(); }

void DevToolsBrowser::kill() {
  pid_t pid;
  {
    std::lock_guard<std::mutex> l(m_);
    pid = std::exchange(pid_, -1);
    gone_ = true;
  }
  cv_.notify_all();
  if (pid <= 0) return;
  util::kill_child_group(pid);
  {
    std::lock_guard<std::mutex> w(write_m_);
    ::close(std::exchange(to_, -1));
  }
  profile_ = util::TempDir();
}

bool DevToolsBrowser::alive() {
  std::lock_guard<std::mutex> l(m_);
  return !gone_;
}

void DevToolsBrowser::set_event_handler(EventHandler handler) {
  std::lock_guard<std::mutex> l(m_);
  handler_ = handler ? std::make_shared<EventHandler>(std::move(handler)) : nullptr;
}

void DevToolsBrowser::notify() {
  { std::lock_guard<std::mutex> l(m_); }
  cv_.notify_all();
}

void DevToolsBrowser::read_loop() {
  std::string buffer;
  std::size_t scanned = 0;  // buffer holds no NUL before this
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t end; (end = buffer.find('\0', std::max(from, scanned))) != std::string::npos;
         from = end + 1) {
      json message = json::parse(std::string_view(buffer).substr(from, end - from), nullptr, false);
      if (!message.is_object()) continue;
      if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
        std::lock_guard<std::mutex> l(m_);
        if (auto it = replies_.find(id->get<long long>()); it != replies_.end()) it->second = std::move(message);
        cv_.notify_all();
        continue;
      }
      std::shared_ptr<EventHandler> handler;
      {
        std::lock_guard<std::mutex> l(m_);
        handler = handler_;
      }
      if (handler) (*handler)(message);
      // The handler may have finished a job its waiter checks under m_.
      notify();
    }
    buffer.erase(0, from);
    scanned = buffer.size();
    if (buffer.size() > kMaxMessage) break;
  }
  ::close(from_);
  kill();
}

bool DevToolsBrowser::write_message(long long id, const std::string& method, const json& params,
                                    const std::string& session) {
  json message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\0');
  std::lock_guard<std::mutex> w(write_m_);
  return to_ >= 0 && util::write_all(to_, text).has_value();
}

bool DevToolsBrowser::send(const std::string& method, const json& params, const std::string& session) {
  long long id;
  {
    std::lock_guard<std::mutex> l(m_);
    if (gone_) return false;
    id = next_id_++;
  }
  return write_message(id, method, params, session);
}

std::optional<DevToolsBrowser::Stop> DevToolsBrowser::wait(const std::function<bool()>& done,
                                                           Clock::time_point deadline,
                                                           const util::CancelFlag& cancel) {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    if (done()) return std::nullopt;
    if (cancel && cancel->is_cancelled()) return Stop::Cancelled;
    if (gone_) return Stop::Gone;
    if (Clock::now() >= deadline) return Stop::TimedOut;
    // A cancel sets no condition of ours: look again every 50 ms.
    cv_.wait_until(l, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
}

std::expected<json, DevToolsBrowser::CallError> DevToolsBrowser::call(const std::string& method, const json& params,
                                                                      const std::string& session,
                                                                      Clock::time_point deadline,
                                                                      const util::CancelFlag& cancel) {
  long long id;
  {
    std::lock_guard<std::mutex> l(m_);
    if (gone_) return std::unexpected(CallError{Stop::Gone, "the browser has ended"});
    id = next_id_++;
    replies_[id];
  }
  bool sent = write_message(id, method, params, session);
  auto stop = sent ? wait([&] { return replies_[id].has_value(); }, deadline, cancel) : Stop::Gone;
  std::lock_guard<std::mutex> l(m_);
  auto reply = std::move(replies_[id]);
  replies_.erase(id);
  if (stop) return std::unexpected(CallError{stop, "the browser has ended"});
  if (auto e = reply->find("error"); e != reply->end()) {
    std::string text = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                           ? (*e)["message"].get<std::string>()
                           : e->dump();
    return std::unexpected(CallError{std::nullopt, text});
  }
  auto result = reply->find("result");
  return result != reply->end() ? *result : json::object();
}

}  // namespace pennorak::shell
