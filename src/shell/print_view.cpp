#include "shell/print_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sandbox.h"
#include "shell/devtools_pipe.h"
#include "shell/print_style.h"
#include "shell/window_asset_scope.h"
#include "util/base64.h"
#include "util/unicode.h"
#include "util/write_all.h"

namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;
using core::HtmlPrintFailure;
using nlohmann::json;
using Kind = core::HtmlPrintFailure::Kind;
using Clock = std::chrono::steady_clock;
using Stop = DevToolsBrowser::Stop;

// The page is served from this origin: a name that never resolves, whose
// every request we answer ourselves from the project's files.
constexpr std::string_view kOrigin = "https://print.invalid/";
// A browser without a print for this long is closed.
constexpr std::chrono::seconds kIdleClose{60};
// How long a stopped print's page may take to go.
constexpr std::chrono::seconds kCloseGrace{5};
// Files the page loads, and the PDF, are read and written whole up to these.
constexpr std::uintmax_t kMaxServedFile = 64u << 20;
constexpr std::uintmax_t kMaxPdf = 1ull << 30;
// A page whose document has not changed for this long is taken as drawn.
constexpr long long kQuietMs = 100;

constexpr const char* kCancelledText = "html_to_pdf 已取消";

struct Job;

// A browser and the prints running on it, each on its own page.
struct Running {
  std::shared_ptr<DevToolsBrowser> browser;
  int prints = 0;        // under Printer::m
  bool retired = false;  // under Printer::m: takes no new print, goes with its last
  std::mutex jobs_m;
  std::vector<std::shared_ptr<Job>> jobs;  // under jobs_m
};

// The browser of this program, started on first use, shared by the prints
// that run at the same time, closed when idle or at exit.
struct Printer {
  std::mutex m;
  std::condition_variable idle_cv;
  std::shared_ptr<Running> current;
  Clock::time_point last_used;
  std::chrono::milliseconds idle_limit = kIdleClose;
  bool idle_watch = false;
  DevToolsBrowser::Options options;
};

Printer& printer() {
  static auto* p = [] {
    auto* made = new Printer;  // outlives every thread that may use it
    // One bound for every browser of ours at once (a retired one still
    // printing and the one that took its place) and the conversions.
    made->options.memory_watch = util::helper_memory_watch();
    return made;
  }();
  return *p;
}

void close_browser_at_exit() {
  auto& p = printer();
  std::shared_ptr<Running> r;
  {
    std::lock_guard<std::mutex> l(p.m);
    r = std::move(p.current);
  }
  if (r) r->browser->kill();
}

void watch_idle() {
  auto& p = printer();
  std::unique_lock<std::mutex> l(p.m);
  while (p.current) {
    p.idle_cv.wait_until(l, p.last_used + p.idle_limit);
    if (!p.current || Clock::now() < p.last_used + p.idle_limit) continue;
    // Not while a print runs: its end renews last_used.
    if (p.current->prints > 0) {
      p.last_used = Clock::now();
      continue;
    }
    auto r = std::move(p.current);
    l.unlock();
    r->browser->kill();
    l.lock();
  }
  p.idle_watch = false;
}

void on_event(DevToolsBrowser& b, Job& job, const json& message);
void dispatch(Running& r, const json& message);

// The running browser, with one more print on it.
std::expected<std::shared_ptr<Running>, std::string> take_browser(Clock::time_point deadline,
                                                                  const util::CancelFlag& cancel) {
  auto& p = printer();
  std::shared_ptr<Running> gone;
  std::unique_lock<std::mutex> l(p.m);
  p.last_used = Clock::now();
  if (p.current && p.current->browser->alive()) {
    ++p.current->prints;
    return p.current;
  }
  if (p.current) {
    p.current->retired = true;
    if (p.current->prints == 0) gone = p.current;
    p.current.reset();
  }
  auto b = DevToolsBrowser::start(p.options, deadline, cancel);
  if (!b) return std::unexpected(b.error());
  auto r = std::make_shared<Running>();
  r->browser = *b;
  r->browser->set_event_handler([w = std::weak_ptr<Running>(r)](const json& m) {
    if (auto running = w.lock()) dispatch(*running, m);
  });
  r->prints = 1;
  p.current = r;
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(close_browser_at_exit); });
  if (!p.idle_watch) {
    p.idle_watch = true;
    std::thread(watch_idle).detach();
  }
  l.unlock();
  if (gone) gone->browser->kill();
  return r;
}

// Ends a print's hold on its browser. A print that left it in doubt (a page
// stuck in its scripts may never let go) retires it: the next print starts
// another, and this one goes once the prints still on it have ended.
void give_back(const std::shared_ptr<Running>& r, bool retire) {
  auto& p = printer();
  bool kill = false;
  {
    std::lock_guard<std::mutex> l(p.m);
    p.last_used = Clock::now();
    --r->prints;
    if (retire) {
      r->retired = true;
      if (p.current == r) p.current.reset();
    }
    kill = r->retired && r->prints == 0;
  }
  if (kill) r->browser->kill();
}

// A regular file beneath dir, opened by the kernel without leaving it (a
// link out of the folder, or one swapped in, is refused), read whole.
std::optional<std::string> read_beneath(const fs::path& dir, const fs::path& file) {
  auto fd = core::open_beneath(dir, file, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxServedFile)
    return std::nullopt;
  std::string data;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd->get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    if (data.size() > kMaxServedFile) return std::nullopt;
  }
  return data;
}

// Whether an HTML file names its own charset where a browser looks for it.
bool declares_charset(std::string_view html) {
  std::string head = util::ascii_lower(html.substr(0, 1024));
  auto meta = head.find("<meta");
  return meta != std::string::npos && head.find("charset", meta) != std::string::npos;
}

// The Content-Type of a served file. A page that names no charset is read
// as UTF-8 when its bytes are; one that names one keeps it.
std::string content_type(const fs::path& file, const std::string& data) {
  std::string ext = util::ascii_lower(file.extension().string());
  struct Type {
    const char* ext;
    const char* mime;
    bool text;
  };
  static const Type types[] = {
      {".html", "text/html", true},         {".htm", "text/html", true},          {".xhtml", "application/xhtml+xml", true},
      {".css", "text/css", true},           {".js", "text/javascript", true},     {".mjs", "text/javascript", true},
      {".json", "application/json", true},  {".txt", "text/plain", true},         {".csv", "text/csv", true},
      {".svg", "image/svg+xml", true},      {".xml", "application/xml", true},    {".png", "image/png", false},
      {".jpg", "image/jpeg", false},        {".jpeg", "image/jpeg", false},       {".gif", "image/gif", false},
      {".webp", "image/webp", false},       {".avif", "image/avif", false},       {".bmp", "image/bmp", false},
      {".ico", "image/x-icon", false},      {".woff", "font/woff", false},        {".woff2", "font/woff2", false},
      {".ttf", "font/ttf", false},          {".otf", "font/otf", false},          {".wasm", "application/wasm", false},
  };
  for (const auto& t : types) {
    if (ext != t.ext) continue;
    std::string mime = t.mime;
    bool html = mime == "text/html" || mime == "application/xhtml+xml";
    if (t.text && util::is_valid_utf8(data) && !(html && declares_charset(data))) mime += "; charset=utf-8";
    return mime;
  }
  return "application/octet-stream";
}

// One print in progress: what its page may load, and what it has seen.
// Touched by the reader thread (events) and the printing thread.
struct Job {
  fs::path root;
  fs::path page;
  std::string page_data;
  std::string session;  // the page's own DevTools session; written once, under m
  std::atomic<bool> loaded{false};
  std::atomic<bool> crashed{false};

  // The page's session and those of its frames and workers: events from
  // any other (a print before this one) are not this page's.
  void set_page_session(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    session = s;
    sessions.insert(s);
  }
  void add_session(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    sessions.insert(s);
  }
  bool owns(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    return sessions.contains(s);
  }
  bool is_page(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    return s == session;
  }

 private:
  std::mutex m;
  std::set<std::string> sessions;
};

// The file a request of the page names, if it may have it.
std::optional<std::pair<fs::path, std::string>> serve(const Job& job, std::string_view url) {
  if (!url.starts_with(kOrigin)) return std::nullopt;
  std::string_view rest = url.substr(kOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto rel = percent_decode(rest);
  if (!rel) return std::nullopt;
  fs::path file = (job.root / fs::path(*rel).relative_path()).lexically_normal();
  if (file == job.page) return std::make_pair(file, job.page_data);
  // Any file of the project, as the page would load it from its own file;
  // fenced folders and links out stay shut.
  if (!core::lies_within(job.root, file) || file == job.root) return std::nullopt;
  auto data = read_beneath(job.root, file);
  if (!data) return std::nullopt;
  return std::make_pair(file, std::move(*data));
}

// Hands an event to the print whose page (or frame, or worker) it is about.
void dispatch(Running& r, const json& message) {
  std::string session = message.value("sessionId", "");
  // A page's end is told on the browser's own session.
  if (session.empty() && message.contains("params") && message["params"].is_object())
    session = message["params"].value("sessionId", "");
  std::shared_ptr<Job> owner;
  {
    std::lock_guard<std::mutex> l(r.jobs_m);
    for (const auto& j : r.jobs)
      if (!session.empty() && j->owns(session)) owner = j;
  }
  if (owner) return on_event(*r.browser, *owner, message);
  // A request of no print's page (one that ended) gets nothing.
  if (message.value("method", "") == "Fetch.requestPaused" && message.contains("params"))
    r.browser->send("Fetch.failRequest",
                    {{"requestId", message["params"].value("requestId", "")}, {"errorReason", "BlockedByClient"}},
                    message.value("sessionId", ""));
}

void on_event(DevToolsBrowser& b, Job& job, const json& message) {
  const std::string method = message.value("method", "");
  const std::string session = message.value("sessionId", "");
  const json params = message.value("params", json::object());
  if (method == "Fetch.requestPaused") {
    std::string id = params.value("requestId", "");
    std::string url = params.contains("request") ? params["request"].value("url", "") : "";
    std::optional<std::pair<fs::path, std::string>> file;
    if (job.owns(session)) file = serve(job, url);
    if (file) {
      json headers = json::array({{{"name", "Content-Type"}, {"value", content_type(file->first, file->second)}}});
      // A second guard on the page's own connections (sockets included).
      headers.push_back({{"name", "Content-Security-Policy"},
                         {"value", "connect-src 'self' data: blob:; frame-src 'self' data: blob:"}});
      b.send("Fetch.fulfillRequest", {{"requestId", id},
                                      {"responseCode", 200},
                                      {"responseHeaders", headers},
                                      {"body", util::base64_encode(file->second)}},
             session);
    } else {
      b.send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}}, session);
    }
  } else if (method == "Target.attachedToTarget" && job.owns(session)) {
    // A frame in a process of its own, or a worker: its requests pass the
    // same filter before it runs.
    std::string child = params.value("sessionId", "");
    job.add_session(child);
    b.send("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}}, child);
    b.send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
           child);
    b.send("Runtime.runIfWaitingForDebugger", json::object(), child);
  } else if (method == "Page.javascriptDialogOpening") {
    b.send("Page.handleJavaScriptDialog", {{"accept", false}}, session);
  } else if (method == "Page.loadEventFired" && job.is_page(session)) {
    job.loaded = true;
  } else if ((method == "Inspector.targetCrashed" && job.is_page(session)) ||
             (method == "Target.detachedFromTarget" && job.is_page(params.value("sessionId", "")))) {
    job.crashed = true;
  }
}

// Injects the print style last, then waits for the fonts and for the page's
// own scripts: until nothing has changed for `quiet` ms, or `settle` at most.
std::string settle_script(const core::HtmlPrintRequest& r) {
  long long settle = r.settle.count();
  json args{{"css", print_page_style(r.letter, r.landscape, r.margin_mm)},
            {"id", kPrintStyleId},
            {"settle", settle},
            {"quiet", std::min(settle, kQuietMs)}};
  return "(async ({css, id, settle, quiet}) => {"
         "let s = document.getElementById(id);"
         "if (!s) { s = document.createElement('style'); s.id = id;"
         "  (document.head || document.documentElement).appendChild(s); }"
         "s.textContent = css;"
         "await document.fonts.ready;"
         "await new Promise((done) => {"
         "  const start = performance.now(); let last = start;"
         "  const seen = new MutationObserver(() => { last = performance.now(); });"
         "  seen.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });"
         "  const check = () => { const now = performance.now();"
         "    if (now - last >= quiet || now - start >= settle) { seen.disconnect(); done(); }"
         "    else setTimeout(check, 10); };"
         "  setTimeout(check, 10);"
         "});"
         "return 1; })(" +
         args.dump() + ")";
}

struct Failure {
  std::optional<Stop> stop;
  std::string text;
};

HtmlPrintFailure failure_of(const Failure& f, const core::HtmlPrintRequest& r, DevToolsBrowser& b) {
  if (f.stop == Stop::Cancelled || (r.cancel && r.cancel->is_cancelled())) return {Kind::Cancelled, kCancelledText};
  // Whatever the page's end looked like from here (a crashed renderer, a
  // browser gone), the watch ended it.
  if (b.over_memory()) {
    std::uint64_t limit = printer().options.memory_watch->limit();
    return {Kind::Failed, "PDF 生成失败: 打印进程占用内存超过上限（" + std::to_string(limit >> 20) + " MB）"};
  }
  if (f.stop == Stop::TimedOut) return {Kind::TimedOut, "PDF 生成超时"};
  if (f.stop == Stop::Gone) return {Kind::Failed, "PDF 生成失败: 打印进程已退出"};
  return {Kind::Failed, f.text};
}

// The print itself, on a fresh browser context of its own.
std::expected<void, Failure> print_page(DevToolsBrowser& b, Job& job, const core::HtmlPrintRequest& r,
                                        Clock::time_point deadline, std::string& context) {
  auto call = [&](const std::string& method, const json& params, const std::string& session,
                  const char* what) -> std::expected<json, Failure> {
    auto reply = b.call(method, params, session, deadline, r.cancel);
    if (!reply) return std::unexpected(Failure{reply.error().stop, std::string(what) + reply.error().text});
    return *reply;
  };
  constexpr const char* kView = "访问 WebView 失败: ";
  auto made = call("Target.createBrowserContext", {{"disposeOnDetach", true}}, "", kView);
  if (!made) return std::unexpected(made.error());
  context = made->value("browserContextId", "");
  // Nothing the page starts is saved anywhere.
  if (auto d = call("Browser.setDownloadBehavior", {{"behavior", "deny"}, {"browserContextId", context}}, "", kView);
      !d)
    return std::unexpected(d.error());
  auto target = call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", context}}, "", kView);
  if (!target) return std::unexpected(target.error());
  auto attached =
      call("Target.attachToTarget", {{"targetId", target->value("targetId", "")}, {"flatten", true}}, "", kView);
  if (!attached) return std::unexpected(attached.error());
  job.set_page_session(attached->value("sessionId", ""));
  for (auto [method, params] : {std::pair<const char*, json>{"Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}}},
                                {"Page.enable", json::object()},
                                {"Inspector.enable", json::object()},
                                {"Target.setAutoAttach",
                                 {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}}}) {
    if (auto ok = call(method, params, job.session, kView); !ok) return std::unexpected(ok.error());
  }

  fs::path rel = job.page.lexically_relative(job.root);
  std::string url = std::string(kOrigin) + percent_encode_path(rel.generic_string());
  auto nav = call("Page.navigate", {{"url", url}}, job.session, "加载 HTML 失败: ");
  if (!nav) return std::unexpected(nav.error());
  if (auto error = nav->value("errorText", ""); !error.empty())
    return std::unexpected(Failure{std::nullopt, "加载 HTML 失败: " + error});
  if (auto stop = b.wait([&] { return job.loaded || job.crashed; }, deadline, r.cancel))
    return std::unexpected(Failure{stop, ""});
  if (job.crashed) return std::unexpected(Failure{std::nullopt, "PDF 生成失败: 页面进程已退出"});

  auto settled = call("Runtime.evaluate", {{"expression", settle_script(r)}, {"awaitPromise", true}, {"returnByValue", true}},
                      job.session, kView);
  if (!settled) return std::unexpected(settled.error());

  const double width_mm = r.letter ? 215.9 : 210, height_mm = r.letter ? 279.4 : 297;
  auto printed = call("Page.printToPDF",
                      {{"landscape", r.landscape},
                       {"printBackground", true},
                       {"displayHeaderFooter", false},
                       {"preferCSSPageSize", true},
                       {"paperWidth", width_mm / 25.4},
                       {"paperHeight", height_mm / 25.4},
                       {"marginTop", r.margin_mm / 25.4},
                       {"marginBottom", r.margin_mm / 25.4},
                       {"marginLeft", r.margin_mm / 25.4},
                       {"marginRight", r.margin_mm / 25.4},
                       {"transferMode", "ReturnAsStream"}},
                      job.session, "PDF 生成失败: ");
  if (!printed) return std::unexpected(printed.error());
  std::string stream = printed->value("stream", "");

  // The temporary the caller made, written chunk by chunk as it comes.
  int out = ::open(r.output.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) return std::unexpected(Failure{std::nullopt, "PDF 生成失败: " + std::string(std::strerror(errno))});
  std::uintmax_t written = 0;
  std::optional<Failure> failed;
  for (;;) {
    auto chunk = call("IO.read", {{"handle", stream}, {"size", 1 << 20}}, job.session, "PDF 生成失败: ");
    if (!chunk) {
      failed = chunk.error();
      break;
    }
    std::string data = chunk->value("data", "");
    if (chunk->value("base64Encoded", false)) {
      auto bytes = util::base64_decode(data);
      if (!bytes) {
        failed = Failure{std::nullopt, "PDF 生成失败: " + bytes.error()};
        break;
      }
      data.assign(bytes->begin(), bytes->end());
    }
    written += data.size();
    if (written > kMaxPdf) {
      failed = Failure{std::nullopt, "PDF 生成失败: PDF 过大"};
      break;
    }
    if (auto w = util::write_all(out, data); !w) {
      failed = Failure{std::nullopt, "PDF 生成失败: " + std::string(std::strerror(w.error()))};
      break;
    }
    if (chunk->value("eof", false)) break;
  }
  // A write the file system only refuses at close (a full disk) is a failure too.
  if (::close(out) != 0 && !failed) failed = Failure{std::nullopt, "PDF 生成失败: " + std::string(std::strerror(errno))};
  b.send("IO.close", {{"handle", stream}}, job.session);
  if (failed) return std::unexpected(*failed);
  return {};
}

}  // namespace

void set_print_memory_limit(std::uint64_t bytes) {
  auto& p = printer();
  std::shared_ptr<Running> gone;
  {
    std::lock_guard<std::mutex> l(p.m);
    p.options.memory_limit = bytes;
    p.options.memory_watch->set_limit(bytes);
    // The next print starts a browser of its own.
    if (p.current) {
      p.current->retired = true;
      if (p.current->prints == 0) gone = p.current;
      p.current.reset();
    }
  }
  if (gone) gone->browser->kill();
}

void set_print_idle_limit(std::chrono::milliseconds limit) {
  auto& p = printer();
  {
    std::lock_guard<std::mutex> l(p.m);
    p.idle_limit = limit;
  }
  p.idle_cv.notify_all();
}

core::HtmlPrintResult print_html_in_view(const core::HtmlPrintRequest& request) {
  // Each print has a page of its own and its own limit, from its call on.
  auto deadline = Clock::now() + request.limit;

  // Shared with the reader thread, which may still be inside a handler
  // when the print has ended.
  auto job = std::make_shared<Job>();
  job->root = request.root;
  job->page = request.page;
  auto page = core::lies_within(job->root, job->page) ? read_beneath(job->root, job->page) : std::nullopt;
  if (!page) return std::unexpected(HtmlPrintFailure{Kind::Failed, "加载 HTML 失败: 无法读取页面"});
  job->page_data = std::move(*page);

  auto running = take_browser(deadline, request.cancel);
  if (!running) {
    if (request.cancel && request.cancel->is_cancelled()) return std::unexpected(HtmlPrintFailure{Kind::Cancelled, kCancelledText});
    return std::unexpected(HtmlPrintFailure{Kind::Failed, "创建导出 WebView 失败: " + running.error()});
  }
  auto r = *running;
  auto& b = *r->browser;
  // Never silently: each print that runs without the browser's own sandbox
  // says so.
  if (!b.own_sandbox())
    std::fprintf(stderr, "html_to_pdf: printing %s without the browser's own sandbox, which cannot start here\n",
                 request.page.c_str());
  {
    std::lock_guard<std::mutex> l(r->jobs_m);
    r->jobs.push_back(job);
  }
  std::string context;
  auto done = print_page(b, *job, request, deadline, context);
  bool retire = false;
  if (!done && done.error().stop && *done.error().stop != Stop::Gone) {
    retire = true;
  } else if (!context.empty() && b.alive()) {
    auto close_by = Clock::now() + kCloseGrace;
    if (auto closed = b.call("Target.disposeBrowserContext", {{"browserContextId", context}}, "", close_by, nullptr);
        !closed && closed.error().stop)
      retire = true;
  }
  {
    std::lock_guard<std::mutex> l(r->jobs_m);
    std::erase(r->jobs, job);
  }
  give_back(r, retire);
  if (!done) return std::unexpected(failure_of(done.error(), request, b));
  return {};
}

}  // namespace pennorak::shell
