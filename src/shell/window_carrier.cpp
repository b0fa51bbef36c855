/*
 * Runs the desktop window: a GTK window with a WebKit view whose page is served from the app's own
 * URI scheme, and a bridge through which that page calls commands and plugins. run_window_carrier
 * builds the window first, then the app state, and attaches the command context and services
 * before starting the main loop. Page calls arrive as JSON text, go to the services, a built-in
 * dialog or zoom handler, or the command table, and come back through a PendingReply. Work from
 * other threads reaches GTK and WebKit through run_on_main, so answers and events may start
 * anywhere. The closed_ flag, set when the GTK window is destroyed, stops later calls into the
 * view.
 */
#include "shell/tools_loader.h"
#include "shell/window_carrier.h"

#include "ipc/updater.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/store/projects.h"
#include "ipc/mod.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/shell_services.h"
#include "shell/window_asset_scope.h"
#include "shell/print_view.h"
#include "shell/program_engine.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/task_runner.h"


namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScheme = "pennorak";
constexpr std::string_view kAppOrigin = "pennorak://app";
// The signal detail in Window::create spells this name out again; both must change together or the
// page's messages reach no handler.
constexpr const char* kHandlerName = "pennorak";
constexpr const char* kInvalidMessageText = "invalid message: expected JSON text {\"cmd\": name, \"args\": object}";

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// A project file under the app origin. Such a page would run with the
// page's bridge, so the view never navigates to one (images and the like
// still load).
bool is_project_file_uri(std::string_view uri) {
  return is_app_uri(uri) && uri.substr(kAppOrigin.size()).starts_with(kAssetRoutePrefix);
}

// Project files are data, never active content of the app.
constexpr const char* kProjectFilePolicy = "sandbox; default-src 'none'; img-src 'self'; media-src 'self'";

// Runs fn on the GTK main thread: at once when called there, otherwise from
// the main loop, in the order of the calls.
void run_on_main(std::function<void()> fn) {
  // The callable moves to the heap because the caller may have returned before it runs. GLib calls
  // the second lambda to delete it once the source is finished.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // One call per post: returning G_SOURCE_CONTINUE would make the main loop run the function
        // again and again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A JS string literal for arbitrary text: JSON string syntax, with the two
// line separators escaped as well.
std::string js_string_literal(std::string_view text) {
  std::string json = util::json_string(text);
  std::string out;
  out.reserve(json.size());
  // Works on bytes: U+2028 is E2 80 A8 in UTF-8, so a match writes six ASCII characters and skips
  // three input bytes, two here and one by the loop. Near the end of the text compare() looks at
  // the shorter remainder, which cannot match, so nothing is read past the end.
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out.push_back(json[i]);
    }
  }
  return out;
}

// The payload is passed as a string, not as an object: event "saved" with payload {"n":1} becomes
// f("saved","{\"n\":1}"), and the receiver has to parse it. If the page has not defined the
// function yet, the script does nothing and the event is lost without an error.
std::string event_script(std::string_view event, const std::string& payload_json) {
  return "(function(){var f=window.__pennorak_event;if(typeof f==='function')f(" + js_string_literal(event) + "," +
         js_string_literal(payload_json) + ");})();";
}

// The lookup used when the caller supplies none. A path without an embedded asset gives nullopt,
// which serve turns into a 404.
PageAssetLookup embedded_page_assets() {
  return [](std::string_view path) -> std::optional<PageAsset> {
    const EmbeddedAsset* a = find_asset(path);
    if (!a) return std::nullopt;
    return PageAsset{a->mime, a->data};
  };
}

// Every answer carries its type: with nosniff, WebKit refuses a stylesheet
// or script without one. Setting our own headers replaces the type set on
// the response, so it goes into the headers as well.
void finish_scheme_request(WebKitURISchemeRequest* req, GInputStream* body, gint64 length, int status,
                           const char* reason, const char* mime, const char* policy = nullptr) {
  if (!mime || !*mime) mime = "application/octet-stream";
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(resp, status, reason);
  webkit_uri_scheme_response_set_content_type(resp, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime);
  // A null policy means the app's configured one. The temporary string made for it lives until the
  // end of this statement, long enough for the call.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              policy ? policy : std::string(app_config().content_security_policy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

// A body of length zero still goes through finish_scheme_request, so error answers carry the same
// policy and nosniff headers as successful ones.
void finish_empty(WebKitURISchemeRequest* req, int status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  finish_scheme_request(req, empty, 0, status, reason, "text/plain");
  g_object_unref(empty);
}

// One pending answer to the page. Every call is answered exactly once; the
// WebKit objects are touched and released on the main thread only.
class PendingReply {
 public:
  // Takes its own references to both objects, because the answer may come long after the signal
  // handler that received them has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main_thread)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        main_thread_(main_thread) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // The pointers are copied to locals since the posted lambda can run after this object is gone;
    // capturing this would leave it reading freed memory.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (std::this_thread::get_id() == main_thread_)
      release();
    else
      run_on_main(release);
  }

  // Main thread only.
  void answer(const ipc::CommandResult& result) {
    // A second answer is dropped silently. The flag needs no lock because it is touched on the
    // main thread only.
    if (answered_) return;
    answered_ = true;
    // A result reaches the page as a JS string holding JSON text, so "null" arrives as four
    // characters to parse. An error is returned as an error message, which rejects the page's
    // promise.
    if (result) {
      JSCValue* v = jsc_value_new_string(context_, result->c_str());
      webkit_script_message_reply_return_value(reply_, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id main_thread_;
  bool answered_ = false;
};

// Must be owned by a shared_ptr: emit, pick_folder and the reply callbacks use shared_from_this to
// keep the window alive until their posted work has run. The GTK and WebKit signal handlers get a
// plain this instead, so the object has to outlive the widgets that call them.
class Window : public WindowShell, public core::AppHandle, public std::enable_shared_from_this<Window> {
 public:
  // Remembers the constructing thread as the main thread, so the window has to be built on the GTK
  // thread. Filling in the asset lookup here lets serve call it without a check.
  Window(WindowOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
    if (!options_.assets) options_.assets = embedded_page_assets();
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Drops the references taken in create. window_ is not among them: GTK owns the toplevel, and
  // on_destroy clears the pointer when it goes away.
  ~Window() override {
    if (view_) g_object_unref(view_);
    if (web_context_) g_object_unref(web_context_);
    if (loop_) g_main_loop_unref(loop_);
  }

  // The configured size, cut to the screen's work area (a small screen must
  // still show the composer), never below the minimum.
  static std::pair<int, int> opening_size(const WindowConfig& w) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some display backends report no primary monitor, so the first one stands in. With no monitor
    // at all the configured size is used unchanged.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {w.width, w.height};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // With wanted 1280 and least 800, a room of 1024 gives 1024, a room of 600 gives 800, and a
    // room of 0, meaning an unknown area, gives 1280. The minimum wins over the screen.
    const auto fit = [](int wanted, int room, int least) { return std::max(least, room > 0 ? std::min(wanted, room) : wanted); };
    return {fit(w.width, area.width, w.min_width), fit(w.height, area.height, w.min_height)};
  }

  // Creates the window; the page starts loading when the loop runs.
  void create() {
    const auto& cfg = app_config();
    loop_ = g_main_loop_new(nullptr, FALSE);

    web_context_ = webkit_web_context_new();
    // The scheme is registered before the view loads anything, since the first page already comes
    // through it. The next two registrations make its pages count as a secure context and allow
    // CORS requests to it.
    webkit_web_context_register_uri_scheme(web_context_, kScheme, &Window::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive while nobody listens.
    g_signal_connect(content, "script-message-with-reply-received::pennorak", G_CALLBACK(&Window::on_script_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

    // The web context and content manager can only be given at construction, hence g_object_new
    // with properties in place of a plain constructor call.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);  // the view holds it
    // An own reference besides the container's. It keeps view_ a valid pointer after the GTK
    // window is destroyed, until the destructor runs.
    view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(cfg.window.title).c_str());
    const auto [width, height] = opening_size(cfg.window);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    GdkGeometry hints{};
    hints.min_width = cfg.window.min_width;
    hints.min_height = cfg.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), view);
    g_signal_connect(window_, "destroy", G_CALLBACK(&Window::on_destroy), this);
    gtk_widget_show_all(window_);

    // The page path is joined directly to the origin, so it needs its leading slash; without one
    // is_app_uri would refuse the result and nothing would load.
    std::string url = std::string(kAppOrigin) + std::string(cfg.window.page);
    webkit_web_view_load_uri(view_, url.c_str());
  }

  // The context and the services are borrowed. run_window_carrier sets them before the loop and
  // clears them after it; with no context, handle_message answers calls with an error.
  void set_context(ipc::CommandContext* ctx) { ctx_ = ctx; }
  void set_services(ShellServices* services) { services_ = services; }
  void run_loop() { g_main_loop_run(loop_); }
  bool closed() const { return closed_.load(); }
  // Ends the window without a loop run (start-up failure).
  void destroy_window() {
    // Destroying the widget runs on_destroy, which nulls window_, so a second call here or in
    // close does nothing.
    if (window_) gtk_widget_destroy(window_);
  }

  // --- core::AppHandle
  void emit(std::string_view event, const std::string& payload_json) override {
    {
      // Callable from any thread. Only the first event of a batch posts a drain: three events
      // emitted before the main loop gets round to it lead to one drain that runs three scripts in
      // order. The lock ends before run_on_main, because on the main thread the drain runs at once
      // and takes the same mutex.
      std::lock_guard<std::mutex> l(events_m_);
      events_.push_back(event_script(event, payload_json));
      if (drain_scheduled_) return;
      drain_scheduled_ = true;
    }
    run_on_main([self = shared_from_this()] { self->drain_events(); });
  }

  void allow_asset_scope(const fs::path& folder) override { scope_.allow(folder); }

  core::HtmlPrintResult print_html_to_pdf(const core::HtmlPrintRequest& request) override {
    return print_html_in_view(request);
  }

  std::optional<std::string> pick_folder() override {
    // On the main thread the dialog has to run directly; waiting below would block the very loop
    // that is meant to show it.
    if (std::this_thread::get_id() == main_thread_) return closed_ ? std::nullopt : run_folder_dialog();
    struct Pick {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::string> folder;
    };
    // Shared between waiter and dialog, since the waiter can give up when the window closes while
    // the posted lambda still holds its copy.
    auto pick = std::make_shared<Pick>();
    run_on_main([self = shared_from_this(), pick] {
      auto folder = self->closed_ ? std::nullopt : self->run_folder_dialog();
      std::lock_guard<std::mutex> l(pick->m);
      pick->folder = std::move(folder);
      pick->done = true;
      pick->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(pick->m);
    // The done flag covers spurious wake-ups. Closing the window does not signal this condition
    // variable, so the wait ends every 100 ms to look at closed_ again.
    while (!pick->done) {
      if (closed_) return std::nullopt;  // the loop will not run the dialog any more
      pick->cv.wait_for(l, std::chrono::milliseconds(100));
    }
    return pick->folder;
  }

  // --- WindowShell
  void set_zoom(double level) override {
    if (!closed_) webkit_web_view_set_zoom_level(view_, level);
  }
  double zoom() const override { return view_ ? webkit_web_view_get_zoom_level(view_) : 1.0; }

  void run_javascript(std::string body,
                      std::function<void(std::expected<std::string, std::string>)> done) override {
    // After closing, done is called right away inside this call; otherwise it is called later from
    // the main loop. Callers must cope with both.
    if (closed_) {
      done(std::unexpected(std::string("window closed")));
      return;
    }
    auto* cb = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes back ownership of the callback allocated above, so it is freed on the error path
          // as well as on success.
          std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> done(
              static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (!v) {
            std::string text = err ? err->message : "script failed";
            if (err) g_error_free(err);
            (*done)(std::unexpected(text));
            return;
          }
          // The text stays "undefined" when the value has no JSON form, as with a script that
          // returns nothing. Other values are given as JSON, so a returned string keeps its
          // quotes.
          std::string out = "undefined";
          if (char* json = jsc_value_to_json(v, 0)) {
            out = json;
            g_free(json);
          }
          g_object_unref(v);
          (*done)(out);
        },
        cb);
  }

  void save_snapshot(fs::path png, std::function<void(bool)> done) override {
    if (closed_) {
      done(false);
      return;
    }
    // Carries the path and callback across the asynchronous snapshot; the completion lambda owns
    // it and frees it on return.
    struct Job {
      fs::path png;
      std::function<void(bool)> done;
    };
    auto* job = new Job{std::move(png), std::move(done)};
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (err) g_error_free(err);
          bool ok = false;
          if (surface) {
            std::error_code ec;
            // An error here is not checked: if the folder could not be made, writing the PNG fails
            // too and done receives false.
            fs::create_directories(job->png.parent_path(), ec);
            ok = cairo_surface_write_to_png(surface, job->png.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          job->done(ok);
        },
        job);
  }

  void close() override {
    if (window_) gtk_widget_destroy(window_);
  }

 private:
  void drain_events() {
    std::deque<std::string> batch;
    {
      // Taking the batch and clearing the flag happen under one lock. An event added afterwards
      // therefore sees the flag down and posts a new drain; clearing it separately could strand an
      // event in the queue. The scripts run outside the lock, so other threads can go on emitting.
      std::lock_guard<std::mutex> l(events_m_);
      batch.swap(events_);
      drain_scheduled_ = false;
    }
    if (closed_) return;
    for (const auto& script : batch)
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }

  std::optional<std::string> run_folder_dialog() {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    std::optional<std::string> folder;
    // gtk_dialog_run spins a nested main loop, so page messages and posted functions keep being
    // handled before this returns. Callers must not hold a lock that such work could need.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        folder = std::string(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return folder;
  }

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Shared because the answer may be given by a dialog, a service or a worker task. The last
    // holder to let go releases the WebKit objects.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), main_thread_);
    std::optional<nlohmann::json> message;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      auto parsed = util::parse_json(raw ? std::string_view(raw) : std::string_view());
      g_free(raw);
      if (parsed && parsed->is_object()) message = std::move(*parsed);
    }
    // Without a message the iterator is a mere placeholder. The test below checks message first
    // and short-circuits, so the placeholder is never compared.
    auto cmd = message ? message->find("cmd") : nlohmann::json::iterator{};
    if (!message || cmd == message->end() || !cmd->is_string() || !ctx_ || !ctx_->state) {
      pending->answer(std::unexpected(std::string(kInvalidMessageText)));
      return;
    }
    std::string name = cmd->get<std::string>();
    auto args_it = message->find("args");
    // Missing args become an empty object: {"cmd":"x"} is called with {}. A value that is present
    // is passed on as it is, whatever its type.
    nlohmann::json args = args_it == message->end() ? nlohmann::json::object() : *args_it;
    // Names that parse as plugin calls never reach the command table.
    if (auto plugin = parse_plugin_call(name)) return handle_plugin(*plugin, args, pending);
    // The handler may reply inside this call or later from a task thread, and both end in answer()
    // on the main thread. A false return means the name is unknown, so the error is given here
    // instead.
    bool handled = ipc::invoke_handler(*ctx_, name, args, [self = shared_from_this(), pending](ipc::CommandResult r) {
      if (std::this_thread::get_id() == self->main_thread_) {
        pending->answer(r);
        return;
      }
      run_on_main([pending, r = std::move(r)] { pending->answer(r); });
    });
    if (!handled) pending->answer(std::unexpected(ipc::command_not_found_text(name)));
  }

  // Answers on the main thread, from wherever the answer comes.
  ipc::ReplyFn reply_to(std::shared_ptr<PendingReply> pending) {
    return [self = shared_from_this(), pending](ipc::CommandResult r) {
      if (std::this_thread::get_id() == self->main_thread_) return pending->answer(r);
      run_on_main([pending, r = std::move(r)] { pending->answer(r); });
    };
  }

  void handle_plugin(const PluginCall& call, const nlohmann::json& args, std::shared_ptr<PendingReply> pending) {
    // The services get the first chance, and true means they have taken over the reply. What they
    // decline falls through to the built-in zoom and dialog operations. ctx_ can be dereferenced
    // because handle_message has already checked it.
    if (services_ && services_->call(call, args, *this, *ctx_->runner, reply_to(pending))) return;
    // Without services, the permission check is made here before the built-in operations.
    if (!services_ && !operation_allowed(call.part, call.operation))
      return pending->answer(std::unexpected(plugin_not_allowed_text(call)));
    if (call.part == "webview" && call.operation == "set_webview_zoom") return set_zoom_from_page(args, *pending);
    if (call.part == "dialog" && call.operation == "message") return show_message_dialog(args, pending);
    if (call.part == "dialog" && call.operation == "open") return show_open_dialog(args, pending);
    pending->answer(std::unexpected(plugin_not_supported_text(call)));
  }

  void set_zoom_from_page(const nlohmann::json& args, PendingReply& pending) {
    auto label = args.find("label");
    auto value = args.find("value");
    if (label == args.end() || !label->is_string() || label->get<std::string>() != app_config().window.label)
      return pending.answer(std::unexpected(std::string("webview not found")));
    // The type is checked before the number is read. Accepted factors are finite, above 0 and up
    // to 10 inclusive: 1.5 and 10 pass, 0 and 10.5 are refused.
    if (value == args.end() || !value->is_number() || !std::isfinite(value->get<double>()) ||
        value->get<double>() <= 0 || value->get<double>() > 10)
      return pending.answer(std::unexpected(std::string("invalid zoom factor")));
    set_zoom(value->get<double>());
    pending.answer(std::string("null"));
  }

  // A value of the wrong type counts as missing: a numeric title gives the fallback, not an error.
  static std::string text_or(const nlohmann::json& args, const char* key, std::string fallback) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
  }

  // {message, title, kind: info|warning|error, buttons: [labels]} → the
  // label pressed, or null when the dialog was closed.
  void show_message_dialog(const nlohmann::json& args, std::shared_ptr<PendingReply> pending) {
    // Entries that are not strings are dropped before counting, so ["OK", 5] is a valid dialog
    // with one button.
    std::vector<std::string> buttons;
    if (auto it = args.find("buttons"); it != args.end() && it->is_array())
      for (const auto& b : *it)
        if (b.is_string()) buttons.push_back(b.get<std::string>());
    if (buttons.empty() || buttons.size() > 3)
      return pending->answer(std::unexpected(std::string("a message dialog needs one to three buttons")));
    const std::string kind = text_or(args, "kind", "info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The message goes in through "%s", so a percent sign in it is shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_NONE, "%s", text_or(args, "message", "").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text_or(args, "title", std::string(app_config().window.title)).c_str());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // Each button's position is its response id. GTK's own responses, such as closing the
      // dialog, are negative and cannot be mistaken for a button. With ["Save","Discard"],
      // pressing the second gives 1 and answers "Discard".
      GtkWidget* b = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
      // Shows an underscore in a label as text instead of turning it into a keyboard mnemonic.
      gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
    }
    struct Job {
      std::shared_ptr<PendingReply> pending;
      std::vector<std::string> buttons;
    };
    // The signal connection owns the job and deletes it when it is dropped, after the handler has
    // destroyed the dialog. The dialog is only shown here, not waited for, so this method returns
    // while it is still open.
    auto* job = new Job{std::move(pending), std::move(buttons)};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* job = static_cast<Job*>(data);
          if (response >= 0 && static_cast<std::size_t>(response) < job->buttons.size())
            job->pending->answer(util::json_string(job->buttons[static_cast<std::size_t>(response)]));
          else
            job->pending->answer(std::string("null"));
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        job, [](gpointer data, GClosure*) { delete static_cast<Job*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

  // {directory, multiple, title, defaultPath} → the chosen path (a list when
  // multiple), or null when cancelled.
  void show_open_dialog(const nlohmann::json& args, std::shared_ptr<PendingReply> pending) {
    // Only a real JSON true counts; a missing key, 1 or "true" reads as false.
    auto flag = [&](const char* key) {
      auto it = args.find(key);
      return it != args.end() && it->is_boolean() && it->get<bool>();
    };
    const bool multiple = flag("multiple");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        text_or(args, "title", "").c_str(), GTK_WINDOW(window_),
        flag("directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (auto start = text_or(args, "defaultPath", ""); !start.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    struct Job {
      std::shared_ptr<PendingReply> pending;
      bool multiple;
    };
    auto* job = new Job{std::move(pending), multiple};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* job = static_cast<Job*>(data);
          std::vector<std::string> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            // Both the list and its strings belong to the caller, so each name is copied and then
            // freed, and the list nodes are freed last.
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n; n = n->next) {
              chosen.emplace_back(static_cast<char*>(n->data));
              g_free(n->data);
            }
            g_slist_free(names);
          }
          // Covers an accepted dialog that yields no file name as well as a cancelled one.
          // Otherwise the shape follows the multiple flag, not the number of files: one file
          // chosen with multiple set is still a list, as in ["/a"].
          if (chosen.empty()) {
            job->pending->answer(std::string("null"));
          } else if (!job->multiple) {
            job->pending->answer(util::json_string(chosen.front()));
          } else {
            std::string out = "[";
            for (std::size_t i = 0; i < chosen.size(); ++i) out += (i ? "," : "") + util::json_string(chosen[i]);
            job->pending->answer(out + "]");
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        job, [](gpointer data, GClosure*) { delete static_cast<Job*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

  void serve(WebKitURISchemeRequest* req) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(req);
    const char* raw_path = webkit_uri_scheme_request_get_path(req);
    std::string_view path = raw_path ? raw_path : "";
    if (!is_app_uri(uri)) return finish_empty(req, 404, "Not Found");
    // Cutting one character less than the prefix keeps its last slash, so "/__asset/home/u/a.png"
    // becomes the absolute path "/home/u/a.png". This test comes before the page lookup, so the
    // route hides any page asset under the same prefix.
    if (path.starts_with(kAssetRoutePrefix)) return serve_project_file(req, path.substr(kAssetRoutePrefix.size() - 1));
    if (path.empty() || path == "/") path = app_config().window.page;
    auto asset = options_.assets(path);
    if (!asset) return finish_empty(req, 404, "Not Found");
    // The bytes are static for the life of the program.
    GInputStream* body = g_memory_input_stream_new_from_data(asset->data.data(),
                                                             static_cast<gssize>(asset->data.size()), nullptr);
    // The asset's type need not end in a NUL, so it is copied into a string before being handed
    // over as a C string.
    std::string mime(asset->mime);
    finish_scheme_request(req, body, static_cast<gint64>(asset->data.size()), 200, "OK", mime.c_str());
    g_object_unref(body);
  }

  void serve_project_file(WebKitURISchemeRequest* req, std::string_view encoded) {
    // Decoding comes first so that the scope judges the name that will really be opened. A bad
    // escape and a file outside the granted folders both give 403.
    auto decoded = percent_decode(encoded);
    auto file = decoded ? scope_.resolve(fs::path(*decoded)) : std::nullopt;
    if (!file) return finish_empty(req, 403, "Forbidden");
    std::error_code ec;
    // The file can vanish between resolve and here, so a failed size or a failed open ends in 404.
    auto size = fs::file_size(*file, ec);
    GFile* gfile = g_file_new_for_path(file->c_str());
    GFileInputStream* stream = ec ? nullptr : g_file_read(gfile, nullptr, nullptr);
    g_object_unref(gfile);
    if (!stream) return finish_empty(req, 404, "Not Found");
    // The type is guessed from the file name alone; the contents are not looked at.
    gchar* type = g_content_type_guess(file->c_str(), nullptr, 0, nullptr);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    finish_scheme_request(req, G_INPUT_STREAM(stream), static_cast<gint64>(size), 200, "OK",
                          mime ? mime : "application/octet-stream", kProjectFilePolicy);
    g_free(mime);
    g_free(type);
    g_object_unref(stream);
  }

  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Returning false leaves the decision to WebKit. Response decisions must leave here, because
    // the cast below is valid only for navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view uri = raw ? raw : "";
    // Tested before in_app, since a project file URI also counts as an app URI and would be let
    // through there.
    if (is_project_file_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return true;
    }
    bool in_app = is_app_uri(uri) || uri == "about:blank" || uri.starts_with("about:srcdoc");
    // An app page that asks for a new window fails this test and is ignored below: it opens
    // neither in the view nor outside.
    if (in_app && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return true;
    }
    // Off the app origin (or a new window): never in the view. Links the
    // user followed to the web, mail or phone go to the system's opener.
    if (!in_app && webkit_navigation_action_is_user_gesture(action) && url_may_open_externally(uri)) {
      std::string target(uri);
      g_app_info_launch_default_for_uri(target.c_str(), nullptr, nullptr);
    }
    webkit_policy_decision_ignore(decision);
    return true;
  }

  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self) { static_cast<Window*>(self)->serve(req); }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    static_cast<Window*>(self)->handle_message(value, reply);
    // TRUE tells WebKit that the message is taken and a reply will follow, possibly after this
    // handler has returned.
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    return static_cast<Window*>(self)->decide(decision, type) ? TRUE : FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Runs for each finished load, so a reload calls the hook again.
    if (event == WEBKIT_LOAD_FINISHED && self->options_.on_page_loaded) self->options_.on_page_loaded(*self);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Ends run_loop. The view is still referenced at this point, so it is closed_ that keeps later
    // calls away from it.
    self->closed_ = true;
    self->window_ = nullptr;
    if (self->loop_) g_main_loop_quit(self->loop_);
  }

  WindowOptions options_;
  std::thread::id main_thread_;
  // Borrowed, like services_; both point to locals of run_window_carrier.
  ipc::CommandContext* ctx_ = nullptr;
  ShellServices* services_ = nullptr;
  AssetScope scope_;
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Atomic because pick_folder reads it from worker threads while on_destroy sets it on the main
  // thread.
  std::atomic<bool> closed_{false};
  // Guards events_ and drain_scheduled_, which must change together.
  std::mutex events_m_;
  std::deque<std::string> events_;
  bool drain_scheduled_ = false;
};

// The engines find their files next to the program.
void publish_resource_dirs() {
  std::error_code ec;
  // The link gives the program's real location whatever the working directory. If it cannot be
  // read, the environment is left as it was; otherwise existing values are overwritten.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return;
  fs::path dir = exe.parent_path();
  setenv("PENNORAK_PDFIUM_DIR", (dir / "pdfium").c_str(), 1);
  setenv("PENNORAK_FONTS_DIR", (dir / "fonts").c_str(), 1);
}

// Grants the folder of every visible project; a poisoned store or a failed
// listing grants nothing.
void grant_visible_projects(core::AppState& state, core::AppHandle& app) {
  // The guard holds the store's lock for the listing and the grants, until this function returns.
  auto guard = state.store->lock();
  if (!guard) return;
  auto projects = core::list_visible_projects(**guard);
  if (!projects) return;
  for (const auto& p : *projects) app.allow_asset_scope(fs::path(p.root_path));
}

}  // namespace

int run_window_carrier(const fs::path& data_dir) { return run_window_carrier(data_dir, WindowOptions{}); }

int run_window_carrier(const fs::path& data_dir, WindowOptions options) {
  // Unlike gtk_init, this reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "failed to open the display\n");
    return 1;
  }
  // The builder is copied and the service options are moved out before the rest of options goes
  // into the window; afterwards options must not be read.
  AppStateBuilder build = options.build_state;
  if (!build) {
    build = [](const fs::path& dir) {
      return core::build_app_state(dir, tool_registry_builder(ToolModules::WarmInBackground));
    };
  }

  ShellServicesOptions service_options = std::move(options.services);
  auto window = std::make_shared<Window>(std::move(options));
  window->create();

  // The setup runs before the loop serves the first call from the page.
  publish_resource_dirs();
  auto state = build(data_dir);
  if (!state) {
    std::fprintf(stderr, "failed to initialize app state: %s\n", util::json_string(state.error()).c_str());
    window->destroy_window();
    return 1;
  }
  // A running program keeps an engine host ready for the next call.
  if (!(*state)->ready_hosts) (*state)->ready_hosts = std::make_shared<jsc::ReadyHosts>(jsc::ReadyHosts::Refill::Yes);
  grant_visible_projects(**state, *window);
  ipc::spawn_updater_cleanup();
  util::TaskRunner runner;
  // Points at the state, the window and the runner, all of which live in this function and so
  // outlast the loop.
  ipc::CommandContext ctx{*state, window.get(), &runner, nullptr, &program_engine_settings()};
  window->set_context(&ctx);
  // Restart and exit close the window once the page has had its answer.
  auto close_later = [weak = std::weak_ptr<Window>(window)] {
    run_on_main([weak] {
      if (auto w = weak.lock()) w->close();
    });
  };
  // Only fills gaps: hooks given by the caller replace closing the window.
  if (!service_options.on_restart) service_options.on_restart = close_later;
  if (!service_options.on_exit) service_options.on_exit = close_later;
  ShellServices services(std::move(service_options));
  window->set_services(&services);

  window->run_loop();

  // Window closed: tasks still running finish; their answers go nowhere.
  runner.join_all();
  window->set_services(nullptr);
  window->set_context(nullptr);
  return 0;
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset. GTK is tried only when one of the two names a display.
  if ((!x || !*x) && (!wl || !*wl)) return false;
  return gtk_init_check(nullptr, nullptr);
}

std::string project_asset_url(const fs::path& absolute_file) {
  return std::string(kAppOrigin) + "/__asset" + percent_encode_path(absolute_file.lexically_normal().string());
}

}  // namespace pennorak::shell
