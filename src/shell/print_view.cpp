#include "shell/print_view.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/child_process.h"
#include "util/json_lines.h"
#include "util/program_files.h"

namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;
using core::HtmlPrintFailure;
using Kind = core::HtmlPrintFailure::Kind;

// How long the print view may take to start, and to let go of the file of
// a print that was stopped.
constexpr std::chrono::seconds kStartLimit{20};
constexpr std::chrono::seconds kStopGrace{5};

constexpr const char* kCancelledText = "html_to_pdf 已取消";

struct Pending {
  bool done = false;
  std::optional<std::string> error;
};

// The one print-view process of this program, started on first use and
// started again after it died.
struct Client {
  std::mutex m;
  std::condition_variable cv;
  int fd = -1;  // our end of the socket; -1: not running
  pid_t pid = -1;
  bool ready = false;
  std::optional<std::string> start_error;
  unsigned long long next_id = 1;
  std::map<unsigned long long, std::shared_ptr<Pending>> pending;
};

Client& client() {
  static Client c;
  return c;
}

fs::path helper_path() {
  return util::program_file(util::ProgramFiles::Modules, "pennorak-print-view");
}

void reader_main(int fd, pid_t pid) {
  auto& c = client();
  util::JsonLineBuffer buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    while (auto next = buffer.next()) {
      const nlohmann::json& line = *next;
      if (!line.is_object() || !line.contains("id") || !line["id"].is_number_unsigned()) continue;
      auto id = line["id"].get<unsigned long long>();
      std::optional<std::string> error;
      if (line.contains("error") && line["error"].is_string()) error = line["error"].get<std::string>();
      std::lock_guard<std::mutex> l(c.m);
      if (id == 0) {
        c.ready = !error;
        c.start_error = error;
      } else if (auto it = c.pending.find(id); it != c.pending.end()) {
        it->second->done = true;
        it->second->error = error;
        c.pending.erase(it);
      }
      c.cv.notify_all();
    }
  }
  waitpid(pid, nullptr, 0);
  std::lock_guard<std::mutex> l(c.m);
  if (c.fd == fd) {
    close(fd);
    c.fd = -1;
    c.pid = -1;
    if (!c.ready && !c.start_error) c.start_error = "the print view ended while starting";
    c.ready = false;
  }
  for (auto& [id, p] : c.pending) {
    p->done = true;
    p->error = "PDF 生成失败: 打印进程已退出";
  }
  c.pending.clear();
  c.cv.notify_all();
}

// With c.m held: starts the process unless it runs.
std::optional<std::string> ensure_running(std::unique_lock<std::mutex>& l) {
  auto& c = client();
  if (c.fd < 0) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::string("socketpair failed");
    // A group of its own: a terminal's Ctrl-C reaches the program, whose
    // cancel then stops the print, never the view directly. Its standard
    // error (WebKit's own chatter) goes to /dev/null.
    std::string path = helper_path().string();
    util::ChildSpec spec;
    spec.argv = {path};
    spec.fds = {{sv[1], 0}, {sv[1], 1}};
    auto child = util::spawn_child(spec);
    close(sv[1]);
    if (!child) {
      close(sv[0]);
      return "cannot start " + path + ": " + child.error();
    }
    pid_t pid = child->pid;
    c.fd = sv[0];
    c.pid = pid;
    c.ready = false;
    c.start_error.reset();
    std::thread(reader_main, sv[0], pid).detach();
  }
  if (!c.cv.wait_for(l, kStartLimit, [&] { return c.ready || c.start_error || c.fd < 0; })) {
    return std::string("the print view did not start");
  }
  if (c.start_error) {
    std::string error = *c.start_error;
    if (c.fd >= 0) {
      shutdown(c.fd, SHUT_RDWR);
    }
    return error;
  }
  return std::nullopt;
}

}  // namespace

core::HtmlPrintResult print_html_in_view(const core::HtmlPrintRequest& request) {
  auto deadline = std::chrono::steady_clock::now() + request.limit;
  auto& c = client();
  std::unique_lock<std::mutex> l(c.m);
  if (auto error = ensure_running(l)) {
    return std::unexpected(HtmlPrintFailure{Kind::Failed, "创建导出 WebView 失败: " + *error});
  }
  auto id = c.next_id++;
  auto pending = std::make_shared<Pending>();
  c.pending[id] = pending;
  nlohmann::json job{{"id", id},
                     {"root", request.root.string()},
                     {"page", request.page.string()},
                     {"output", request.output.string()},
                     {"letter", request.letter},
                     {"landscape", request.landscape},
                     {"margin_mm", request.margin_mm},
                     {"settle_ms", request.settle.count()}};
  if (!util::send_json_line(c.fd, job)) {
    c.pending.erase(id);
    return std::unexpected(HtmlPrintFailure{Kind::Failed, "访问 WebView 失败: 打印进程不可用"});
  }

  std::optional<Kind> stopped;
  while (!pending->done) {
    if (request.cancel && request.cancel->is_cancelled()) {
      stopped = Kind::Cancelled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stopped = Kind::TimedOut;
      break;
    }
    c.cv.wait_for(l, std::chrono::milliseconds(50));
  }
  if (stopped) {
    // The page's process is ended; the file is free once the view answers.
    if (c.fd >= 0 && util::send_json_line(c.fd, {{"stop", id}})) {
      c.cv.wait_for(l, kStopGrace, [&] { return pending->done; });
    }
    c.pending.erase(id);
    std::string text = *stopped == Kind::Cancelled ? kCancelledText : "PDF 生成超时";
    return std::unexpected(HtmlPrintFailure{*stopped, text});
  }
  if (pending->error) {
    // A view that failed while the caller cancelled was stopped for it.
    if (request.cancel && request.cancel->is_cancelled())
      return std::unexpected(HtmlPrintFailure{Kind::Cancelled, kCancelledText});
    return std::unexpected(HtmlPrintFailure{Kind::Failed, *pending->error});
  }
  return {};
}

}  // namespace pennorak::shell
