#include "shell/print_view_process.h"

#include "core/html_print.h"
#include "core/sandbox.h"
#include "shell/print_style.h"
#include "util/unicode.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;
using core::HtmlPrintRequest;

constexpr const char* kScheme = "pennorak-print";
// A page whose document has not changed for this long is taken as drawn.
constexpr double kQuietMs = 100;
// Paper colours as the page sets them. The paper itself comes from the
// GtkPageSetup: WebKit takes no paper size from CSS @page, though it does
// lay the page out by the page's own @page margin (see print_page_style).
constexpr const char* kColourStyle =
    "@media print { html, body { -webkit-print-color-adjust: exact !important; print-color-adjust: exact !important; } }";

// One answer line on standard output per job: {"id", "error"?}.
void answer(unsigned long long client_id, const std::optional<std::string>& error) {
  nlohmann::json line{{"id", client_id}};
  if (error) line["error"] = *error;
  std::string text = line.dump() + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// ---------------------------------------------------------------- GTK side

struct ViewJob {
  unsigned id = 0;
  HtmlPrintRequest request;
  fs::path page_dir;      // the only folder the page may load files from
  std::string page_data;  // the page as read when the job started
  std::string start_uri;
  unsigned long long client_id = 0;  // the id the client gave the job
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitPrintOperation* op = nullptr;
  std::string print_error;
  bool printing = false;
};

// Lives on the GTK thread only.
struct GtkSide {
  WebKitWebContext* context = nullptr;
  WebKitUserContentFilter* filter = nullptr;
  std::map<unsigned, ViewJob*> jobs;
  unsigned next_id = 1;
};
GtkSide& gtk_side() {
  static GtkSide side;
  return side;
}

ViewJob* find_job(unsigned id) {
  auto& jobs = gtk_side().jobs;
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

void end_job(ViewJob* job, std::optional<std::string> error) {
  gtk_side().jobs.erase(job->id);
  if (job->op) g_signal_handlers_disconnect_by_data(job->op, job);
  if (job->view) g_signal_handlers_disconnect_by_data(job->view, job);
  // Torn down after the signal that ended the job has returned.
  struct Remains {
    GtkWidget* window;
    WebKitPrintOperation* op;
  };
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Remains*>(p);
        if (r->op) g_object_unref(r->op);
        if (r->window) gtk_widget_destroy(r->window);
        delete r;
        return G_SOURCE_REMOVE;
      },
      new Remains{job->window, job->op});
  answer(job->client_id, error);
  delete job;
}

std::string mime_of(const fs::path& file, const std::string& data) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(file.c_str(), reinterpret_cast<const guchar*>(data.data()), data.size(),
                                     &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  std::string out = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return out;
}

// A regular file beneath dir, opened by the kernel without leaving it (a
// link out of the folder, or one swapped in, is refused), read whole.
std::optional<std::string> read_beneath(const fs::path& dir, const fs::path& file) {
  auto fd = core::open_beneath(dir, file, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd->get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

// Serves the page and the files of its own folder, to that page's view
// only: nothing outside the folder, and no file: URL, reaches the print.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  auto fail = [&](const char* why) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  };
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (!uri) return fail("bad address");
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  gchar* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
  g_uri_unref(uri);
  std::string rel = path ? path : "";
  g_free(path);
  ViewJob* job = host.size() > 1 && host[0] == 'p' ? find_job(static_cast<unsigned>(std::strtoul(host.c_str() + 1, nullptr, 10))) : nullptr;
  if (!job || webkit_uri_scheme_request_get_web_view(request) != job->view) return fail("no such page");
  fs::path file = (job->request.root / fs::path(rel).relative_path()).lexically_normal();
  std::optional<std::string> data;
  if (file == job->request.page) {
    data = job->page_data;
  } else if (core::lies_within(job->page_dir, file) && file != job->page_dir) {
    data = read_beneath(job->page_dir, file);
  }
  if (!data) return fail("not found");
  std::string mime = mime_of(file, *data);
  gsize size = data->size();
  GBytes* bytes = g_bytes_new(data->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime.c_str());
  g_object_unref(stream);
}

WebKitWebContext* print_context() {
  auto& side = gtk_side();
  if (!side.context) {
    side.context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(side.context, kScheme, on_scheme_request, nullptr, nullptr);
    webkit_web_context_set_cache_model(side.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  return side.context;
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  static_cast<ViewJob*>(data)->print_error = error ? error->message : "unknown error";
}

void on_print_finished(WebKitPrintOperation*, gpointer data) {
  auto* job = static_cast<ViewJob*>(data);
  std::optional<std::string> error;
  if (!job->print_error.empty()) error = "PDF 生成失败: " + job->print_error;
  end_job(job, std::move(error));
}

GtkPageSetup* page_setup_of(const HtmlPrintRequest& request) {
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* paper = gtk_paper_size_new(request.letter ? GTK_PAPER_NAME_LETTER : GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_paper_size_free(paper);
  gtk_page_setup_set_orientation(setup,
                                 request.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
  double m = request.margin_mm;
  gtk_page_setup_set_top_margin(setup, m, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, m, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, m, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, m, GTK_UNIT_MM);
  return setup;
}

// The view is as large as WebKit lays out one printed page (the page area
// in points, widened by its minimum shrink of 1.25), so that vw and vh in
// print styles measure the page, as they do in paged media; a slide sized
// 100vw by 100vh then fills exactly one sheet.
std::pair<int, int> print_viewport_of(const HtmlPrintRequest& request) {
  GtkPageSetup* setup = page_setup_of(request);
  double w = gtk_page_setup_get_page_width(setup, GTK_UNIT_POINTS);
  double h = gtk_page_setup_get_page_height(setup, GTK_UNIT_POINTS);
  g_object_unref(setup);
  // Whole pixels, rounded down: a box one pixel taller than the page would
  // spill onto a second sheet.
  int width = std::max(1, static_cast<int>(w * 1.25));
  int height = std::max(1, static_cast<int>(width * h / w));
  return {width, height};
}

void start_print(ViewJob* job) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* out_uri = g_filename_to_uri(job->request.output.c_str(), nullptr, nullptr);
  if (!out_uri) {
    g_object_unref(settings);
    return end_job(job, "无法构建输出文件地址");
  }
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, out_uri);
  g_free(out_uri);

  GtkPageSetup* setup = page_setup_of(job->request);
  gtk_print_settings_set_orientation(settings, gtk_page_setup_get_orientation(setup));

  job->op = webkit_print_operation_new(job->view);
  webkit_print_operation_set_print_settings(job->op, settings);
  webkit_print_operation_set_page_setup(job->op, setup);
  g_object_unref(settings);
  g_object_unref(setup);
  g_signal_connect(job->op, "failed", G_CALLBACK(on_print_failed), job);
  g_signal_connect(job->op, "finished", G_CALLBACK(on_print_finished), job);
  job->printing = true;
  webkit_print_operation_print(job->op);
}

void on_page_ready(GObject* source, GAsyncResult* result, gpointer data) {
  // Whatever the script answered, the page is as ready as it gets.
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
    g_object_unref(v);
  }
  ViewJob* job = find_job(GPOINTER_TO_UINT(data));
  if (!job || job->printing) return;
  start_print(job);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* job = static_cast<ViewJob*>(data);
  if (event != WEBKIT_LOAD_FINISHED || job->printing) return;
  // The print style goes last in the head, after the page's own.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "css", "s",
                        print_page_style(job->request.letter, job->request.landscape, job->request.margin_mm).c_str());
  g_variant_dict_insert(&args, "id", "s", kPrintStyleId);
  auto settle = static_cast<double>(job->request.settle.count());
  g_variant_dict_insert(&args, "settle", "d", settle);
  g_variant_dict_insert(&args, "quiet", "d", std::min(settle, kQuietMs));
  webkit_web_view_call_async_javascript_function(
      view,
      "let s = document.getElementById(id);"
      "if (!s) { s = document.createElement('style'); s.id = id;"
      "  (document.head || document.documentElement).appendChild(s); }"
      "s.textContent = css;"
      "await document.fonts.ready;"
      // Then the page's own scripts: until nothing has changed for `quiet`
      // ms, or `settle` ms at most.
      "await new Promise((done) => {"
      "  const start = performance.now(); let last = start;"
      "  const seen = new MutationObserver(() => { last = performance.now(); });"
      "  seen.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });"
      "  const check = () => { const now = performance.now();"
      "    if (now - last >= quiet || now - start >= settle) { seen.disconnect(); done(); }"
      "    else setTimeout(check, 10); };"
      "  setTimeout(check, 10);"
      "});"
      "return 1;",
      -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr, on_page_ready, GUINT_TO_POINTER(job->id));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* job = static_cast<ViewJob*>(data);
  end_job(job, std::string("加载 HTML 失败: ") + (error ? error->message : "unknown error"));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* job = static_cast<ViewJob*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    // The page itself only: no navigation away from it.
    if (job->start_uri != webkit_uri_request_get_uri(req)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  end_job(static_cast<ViewJob*>(data), std::string("PDF 生成失败: 页面进程已退出"));
}

std::string page_uri(unsigned id, const fs::path& root, const fs::path& page) {
  fs::path rel = page.lexically_relative(root);
  gchar* escaped = g_uri_escape_string(rel.generic_string().c_str(), "/", FALSE);
  std::string uri = std::string(kScheme) + "://p" + std::to_string(id) + "/" + escaped;
  g_free(escaped);
  return uri;
}

void start_job(ViewJob* job) {
  auto& side = gtk_side();
  job->id = side.next_id++;
  side.jobs[job->id] = job;
  job->start_uri = page_uri(job->id, job->request.root, job->request.page);
  job->page_dir = job->request.page.parent_path();
  auto page = core::lies_within(job->request.root, job->page_dir)
                  ? read_beneath(job->request.root, job->request.page)
                  : std::nullopt;
  if (!page) return end_job(job, std::string("加载 HTML 失败: 无法读取页面"));
  job->page_data = std::move(*page);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(kColourStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  webkit_user_style_sheet_unref(sheet);
  webkit_user_content_manager_add_filter(content, side.filter);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls",
      FALSE, "javascript-can-open-windows-automatically", FALSE, "enable-developer-extras", FALSE, "enable-webgl",
      FALSE, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-media", FALSE,
      nullptr);
  // A page that names no charset is read as UTF-8 when its bytes are.
  if (util::is_valid_utf8(job->page_data)) webkit_settings_set_default_charset(settings, "utf-8");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", print_context(), "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  job->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), job);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), job);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), job);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), job);

  // Offscreen: laid out and painted like a shown window, never on screen.
  job->window = gtk_offscreen_window_new();
  auto [width, height] = print_viewport_of(job->request);
  gtk_window_set_default_size(GTK_WINDOW(job->window), width, height);
  gtk_widget_set_size_request(view, width, height);
  gtk_container_add(GTK_CONTAINER(job->window), view);
  gtk_widget_show_all(job->window);
  webkit_web_view_load_uri(job->view, job->start_uri.c_str());
}

// Stops a print that outlived its caller's limit or cancel.
void stop_job(unsigned long long client_id) {
  for (auto& [id, job] : gtk_side().jobs) {
    if (job->client_id != client_id) continue;
    g_signal_handlers_disconnect_by_data(job->view, job);
    webkit_web_view_terminate_web_process(job->view);
    end_job(job, std::string("stopped"));
    return;
  }
}

// One request line: a job {"id", "root", "page", "output", "letter",
// "landscape", "margin_mm", "settle_ms"} or {"stop": id}.
void handle_line(const std::string& text) {
  nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
  if (!line.is_object()) return;
  if (line.contains("stop") && line["stop"].is_number_unsigned()) return stop_job(line["stop"].get<unsigned long long>());
  auto* job = new ViewJob;
  try {
    job->client_id = line.at("id").get<unsigned long long>();
    job->request.root = line.at("root").get<std::string>();
    job->request.page = line.at("page").get<std::string>();
    job->request.output = line.at("output").get<std::string>();
    job->request.letter = line.at("letter").get<bool>();
    job->request.landscape = line.at("landscape").get<bool>();
    job->request.margin_mm = line.at("margin_mm").get<double>();
    job->request.settle = std::chrono::milliseconds(line.at("settle_ms").get<long long>());
  } catch (const std::exception& e) {
    unsigned long long id = job->client_id;
    delete job;
    return answer(id, std::string("bad print request: ") + e.what());
  }
  start_job(job);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* text = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_NORMAL && text) {
    handle_line(std::string(text, length));
    g_free(text);
    return G_SOURCE_CONTINUE;
  }
  g_free(text);
  if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  // The client went away: so does the print view.
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Blocks every request but the page's own scheme and what the page holds
// itself (data:, blob:): images, styles, fetch, WebSocket and beacons to
// any other address are refused before they are made.
constexpr const char* kRequestRules = R"json([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^pennorak-print:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])json";

WebKitUserContentFilter* compile_request_filter(std::string& error) {
  gchar* dir = g_dir_make_tmp("pennorak-print-XXXXXX", nullptr);
  if (!dir) {
    error = "cannot make a folder for the request rules";
    return nullptr;
  }
  struct Wait {
    bool done = false;
    WebKitUserContentFilter* filter = nullptr;
    std::string error;
  } wait;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir);
  GBytes* source = g_bytes_new_static(kRequestRules, std::strlen(kRequestRules));
  webkit_user_content_filter_store_save(
      store, "requests", source, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* e = nullptr;
        w->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &e);
        if (e) {
          w->error = e->message;
          g_error_free(e);
        }
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  g_bytes_unref(source);
  g_object_unref(store);
  // The compiled rules stay mapped in memory; their files can go.
  if (GDir* d = g_dir_open(dir, 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(d)) {
      gchar* file = g_build_filename(dir, name, nullptr);
      g_unlink(file);
      g_free(file);
    }
    g_dir_close(d);
  }
  g_rmdir(dir);
  g_free(dir);
  if (!wait.filter) error = "request rules: " + (wait.error.empty() ? std::string("not compiled") : wait.error);
  return wait.filter;
}

// The X server's socket in the file system, when the display names one:
// it stays reachable from a network namespace of our own, where the
// server's abstract socket and any TCP display are not.
bool display_has_socket_file(const std::string& display) {
  std::string rest = display.starts_with("unix:") ? display.substr(5) : display;
  if (!rest.starts_with(':')) return false;
  std::string number = rest.substr(1, rest.find('.') == std::string::npos ? std::string::npos : rest.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  struct stat st {};
  return stat(("/tmp/.X11-unix/X" + number).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool write_proc_file(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Where the system lets an unprivileged process have them, a user and a
// network namespace of its own with no interface up: the view and WebKit's
// processes, started from here, then reach no network at all (no DNS, no
// preconnect, nothing the request rules might miss). Elsewhere the rules
// alone hold.
void leave_network() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return;
  // Files stay ours: our own ids map to themselves in the namespace.
  write_proc_file("/proc/self/setgroups", "deny");
  write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

std::optional<std::string> start_private_display(std::string& error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return std::nullopt;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    error = "fork failed";
    return std::nullopt;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    fcntl(fds[1], F_SETFD, 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGTERM);
    error = "Xvfb did not start";
    return std::nullopt;
  }
  return ":" + number;
}

}  // namespace

int run_print_view_process() {
  // Single-threaded here, so the environment may still change: the page's
  // own process reads the display from it.
  const char* named = std::getenv("DISPLAY");
  if (!named || !*named) {
    std::string error;
    auto display = start_private_display(error);
    if (!display) {
      answer(0, "创建导出 WebView 失败: " + error);
      return 1;
    }
    setenv("DISPLAY", display->c_str(), 1);
  }
  // Single-threaded still, as a new user namespace requires.
  if (const char* display = std::getenv("DISPLAY"); display && display_has_socket_file(display)) leave_network();
  // The hidden view needs no accessibility bus, and no session bus: with
  // none named, GLib would start one for the display (and its page
  // processes one each), which slows every start.
  setenv("NO_AT_BRIDGE", "1", 1);
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); !bus || !*bus)
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    answer(0, "创建导出 WebView 失败: cannot open display");
    return 1;
  }
  std::string error;
  gtk_side().filter = compile_request_filter(error);
  if (!gtk_side().filter) {
    answer(0, "创建导出 WebView 失败: " + error);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, loop);
  answer(0, std::nullopt);  // ready
  g_main_loop_run(loop);
  return 0;
}

}  // namespace pennorak::shell
