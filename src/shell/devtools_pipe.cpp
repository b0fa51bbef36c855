#include "shell/devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/child_process.h"
#include "util/file_confinement.h"
#include "util/temp_dir.h"
#include "util/unicode.h"
#include "util/write_all.h"

extern char** environ;

namespace pennorak::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A message longer than this means a browser gone wrong: printed PDFs come
// back in chunks of a few hundred kilobytes.
constexpr std::size_t kMaxMessage = 256u << 20;
// How much of its standard error is kept, and what in it (lower-cased)
// says that its own sandbox could not start.
constexpr std::size_t kErrorTail = 16u << 10;
constexpr std::string_view kSandboxRefused[] = {"no usable sandbox", "without --no-sandbox", "credentials.cc",
                                               "zygote_host_impl_linux", "sandbox_host_linux"};

std::vector<std::string> browser_argv(const std::string& program, const fs::path& profile, bool own_sandbox) {
  std::vector<std::string> argv = {
      program,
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
  // Where its sandbox did not start, the page is held by the request
  // filter, the dead proxy, the socket filter and, where one can be made,
  // the network namespace.
  if (!own_sandbox) argv.push_back("--no-sandbox");
  argv.push_back("about:blank");
  return argv;
}

// The local socket Chromium keeps in a folder of its own in its TMPDIR.
constexpr std::string_view kSocketBelow = "/org.chromium.Chromium.XXXXXX/SingletonSocket";

// Whether that socket fits a local socket's path below a folder of ours
// (its temporaries in "tmp" there).
bool fits_socket_path(const fs::path& folder) {
  return folder.native().size() + std::string_view("/tmp").size() + kSocketBelow.size() <
         sizeof(sockaddr_un{}.sun_path);
}

// The browser's own folder: its profile, its home and its temporaries, so
// that it leaves nothing anywhere else and all goes with the folder. In the
// system's temporary folder when the socket fits there, else in /tmp (the
// start-up clean-up looks in both).
std::expected<util::TempDir, std::string> make_browser_folder() {
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  std::expected<util::TempDir, std::error_code> folder = std::unexpected(ec);
  if (!ec) folder = util::TempDir::create(parent, util::TempKind::Print);
  if (!folder || !fits_socket_path(folder->path())) folder = util::TempDir::create("/tmp", util::TempKind::Print);
  if (!folder) return std::unexpected("cannot make a profile folder: " + folder.error().message());
  if (!fs::create_directory(folder->path() / "tmp", ec) || ec)
    return std::unexpected("cannot make a profile folder: " + ec.message());
  return std::move(*folder);
}

// Ours, without proxies or a display, and with a home and temporaries in
// the browser's folder.
std::vector<std::string> browser_env(const fs::path& profile) {
  auto env = util::environment_without_proxies({"DISPLAY", "WAYLAND_DISPLAY", "HOME", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR"});
  std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_"); });
  env.push_back("HOME=" + profile.string());
  env.push_back("XDG_CONFIG_HOME=" + (profile / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (profile / "cache").string());
  env.push_back("TMPDIR=" + (profile / "tmp").string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  return env;
}

// Programs whose own sandbox failed to start in this process.
std::mutex sandbox_m;
std::set<std::string>& sandbox_failed() {
  static auto* failed = new std::set<std::string>;
  return *failed;
}

}  // namespace

std::expected<std::shared_ptr<DevToolsBrowser>, std::string> DevToolsBrowser::launch(const Options& options,
                                                                                     bool own_sandbox) {
  auto folder = make_browser_folder();
  if (!folder) return std::unexpected(folder.error());
  util::ChildSpec spec;
  spec.argv = browser_argv(options.program, folder->path(), own_sandbox);
  spec.env = browser_env(folder->path());
  spec.cwd = folder->path();
  spec.no_network = true;
  // Its pages come through the pipe: it reads the system and writes only
  // in its own folder.
  spec.files = util::system_file_access();
  spec.files->write.push_back(folder->path());
  // Its own sandbox writes the maps of the namespaces it makes, in /proc
  // files of processes yet to come. Only a user other than root runs it,
  // and for such a user the system's settings there are read-only.
  if (own_sandbox && ::geteuid() != 0) spec.files->write_in_place.emplace_back("/proc");
  // What it says on standard error tells a sandbox that cannot start from
  // other early ends.
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected("cannot start chromium: " + std::string(std::strerror(errno)));
  spec.fds.emplace_back(err[1], 2);
  auto child = util::spawn_piped(std::move(spec), 3, 4);
  ::close(err[1]);
  if (!child) {
    ::close(err[0]);
    return std::unexpected("cannot start chromium: " + child.error());
  }
  std::shared_ptr<DevToolsBrowser> b(new DevToolsBrowser);
  b->pid_ = child->child.pid;
  b->to_ = child->to;
  b->from_ = child->from;
  b->err_ = err[0];
  b->own_sandbox_ = own_sandbox;
  b->folder_ = std::move(*folder);
  b->watch_ = options.memory_watch ? options.memory_watch
                                   : std::make_shared<util::MemoryWatch>(options.memory_limit, options.memory_check);
  // The watch has killed its processes; the rest is as any end.
  b->watched_ = b->watch_->add(b->pid_, [raw = b.get()] {
    raw->over_memory_ = true;
    raw->kill();
  });
  std::thread([b] { b->read_loop(); }).detach();
  return b;
}

std::expected<std::shared_ptr<DevToolsBrowser>, std::string> DevToolsBrowser::start(const Options& options,
                                                                                    Clock::time_point deadline,
                                                                                    const util::CancelFlag& cancel) {
  bool own_sandbox;
  {
    std::lock_guard<std::mutex> l(sandbox_m);
    own_sandbox = !sandbox_failed().contains(options.program);
  }
  for (;;) {
    auto b = launch(options, own_sandbox);
    if (!b) return b;
    util::MemoryWatch::Busy starting((*b)->watch_.get());
    auto answer = (*b)->call("Browser.getVersion", json::object(), "", deadline, cancel);
    if (answer) return b;
    (*b)->kill();
    // Killed by the memory watch, crashed, too slow on a loaded machine:
    // none of these says the sandbox cannot start.
    if (answer.error().stop != Stop::Gone || !own_sandbox || (*b)->over_memory() || !(*b)->sandbox_refused()) {
      if (answer.error().stop == Stop::Cancelled) return std::unexpected(std::string("cancelled"));
      if (answer.error().stop == Stop::TimedOut) return std::unexpected(std::string("chromium did not answer in time"));
      return std::unexpected("chromium ended at its start: " + answer.error().text);
    }
    // Its sandbox cannot start here (no user namespaces, or run as root):
    // the layers of ours hold the page alone.
    own_sandbox = false;
    std::lock_guard<std::mutex> l(sandbox_m);
    sandbox_failed().insert(options.program);
  }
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
  // Before it is reaped, while its pid is still its own.
  if (watch_) watch_->remove(watched_);
  util::kill_child_group(pid);
  {
    std::lock_guard<std::mutex> w(write_m_);
    ::close(std::exchange(to_, -1));
  }
  folder_ = util::TempDir();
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

void DevToolsBrowser::read_errors() {
  char chunk[4096];
  ssize_t n = ::read(err_, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    ::close(std::exchange(err_, -1));
    return;
  }
  std::lock_guard<std::mutex> l(m_);
  errors_.append(chunk, static_cast<std::size_t>(n));
  if (errors_.size() > kErrorTail) errors_.erase(0, errors_.size() - kErrorTail);
}

bool DevToolsBrowser::sandbox_refused() {
  // What it said on its way out is read to the end by the reader.
  std::unique_lock<std::mutex> l(m_);
  cv_.wait_for(l, std::chrono::seconds(2), [&] { return errors_read_; });
  std::string said = util::ascii_lower(errors_);
  for (std::string_view mark : kSandboxRefused)
    if (said.find(mark) != std::string::npos) return true;
  return false;
}

void DevToolsBrowser::read_loop() {
  std::string buffer;
  std::size_t scanned = 0;  // buffer holds no NUL before this
  char chunk[65536];
  for (;;) {
    // Its standard error is read as it comes, so it never fills.
    pollfd fds[2] = {{from_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, err_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_errors();
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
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
  // The rest of what it said, now that all of it has gone.
  for (int i = 0; i < 100 && err_ >= 0; ++i) {
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) break;
    read_errors();
  }
  if (err_ >= 0) ::close(std::exchange(err_, -1));
  {
    std::lock_guard<std::mutex> l(m_);
    errors_read_ = true;
  }
  cv_.notify_all();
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
  // Its memory is looked at while someone waits on it, not at rest.
  util::MemoryWatch::Busy busy(watch_.get());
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
