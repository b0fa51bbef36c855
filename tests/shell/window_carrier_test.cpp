// The window carrier under a real (virtual) display: a small page calls
// commands over the bridge, receives events, loads project files through
// the allow-list and tries to leave the app origin. Runs only where the
// CTest entry "window_carrier" starts it under xvfb-run.
#include "shell/window_carrier.h"

#include <dlfcn.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <iterator>
#include <thread>

#include "core/store/messages.h"
#include "core/store/projects.h"
#include "core/store/sessions.h"
#include "shell/app_config.h"
#include "support/temp_dir.h"
#include "util/json_read.h"

namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTestPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title></head>
<body><h1 id="m">loading</h1>
<script>
window.__events = [];
window.__pennorak_event = function (name, text) { window.__events.push([name, text]); };
window.__call = function (cmd, args) {
  return window.webkit.messageHandlers.pennorak.postMessage(JSON.stringify({cmd: cmd, args: args}));
};
window.__models = window.__call('list_models', {}).then(function (t) {
  document.getElementById('m').textContent = JSON.parse(t).length + ' models';
  return t;
});
</script></body></html>)";

// Runs in the page once it has loaded; every probe lands in one object.
constexpr std::string_view kProbe = R"(
const out = {};
const rejection = async (p) => {
  try { await p; return 'resolved'; } catch (e) { return (e && e.message !== undefined) ? e.message : String(e); }
};
out.models = await window.__models;
out.unknown = await rejection(window.__call('no_such_command', {}));
out.notText = await rejection(window.webkit.messageHandlers.pennorak.postMessage({cmd: 'list_models'}));
out.fromWorker = await rejection(window.__call('compact_session', {}));
for (let i = 0; i < 250 && window.__events.length < 3; i++) await new Promise(r => setTimeout(r, 20));
out.events = window.__events;
out.size = [window.innerWidth, window.innerHeight];
const status = async (url) => { try { return (await fetch(url)).status; } catch (e) { return 'error'; } };
const inside = await fetch(ASSET_INSIDE);
out.inside = [inside.status, await inside.text()];
out.insidePolicy = inside.headers.get('content-security-policy');
out.viaLink = await status(ASSET_LINK);
out.outside = await status(ASSET_OUTSIDE);
out.missingPage = await status('/no/such/file.js');
out.csp = (await fetch('/index.html')).headers.get('content-security-policy');
location.href = ASSET_INSIDE;
await new Promise(r => setTimeout(r, 300));
out.afterProjectFile = location.href;
location.href = 'https://example.invalid/';
await new Promise(r => setTimeout(r, 300));
out.location = location.href;
return out;
)";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string js_quote(std::string_view s) { return "'" + std::string(s) + "'"; }

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class WindowCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PENNORAK_WINDOW_TEST") == nullptr) GTEST_SKIP() << "runs under xvfb-run as the window_carrier test";
    if (!display_available()) GTEST_SKIP() << "no display";
  }

  PageAssetLookup test_assets() const {
    return [](std::string_view path) -> std::optional<PageAsset> {
      if (path != "/index.html") return std::nullopt;
      return PageAsset{"text/html",
                       {reinterpret_cast<const unsigned char*>(kTestPage.data()), kTestPage.size()}};
    };
  }

  // One turn of a seeded session: the question, the answer and its
  // reasoning ("" for none).
  struct SeedTurn {
    std::string question, answer, reasoning;
  };

  // The store of `data` holding a project over dir/project with one
  // session of `turns` turns, turn n as `turn(n)` makes it.
  void seed_session(const fs::path& data, const std::string& project_name, const std::string& session_name,
                    int turns, const std::function<SeedTurn(const std::string&)>& turn) {
    auto state = core::build_app_state(data);
    ASSERT_TRUE(state) << state.error();
    auto guard = (*state)->store->lock();
    ASSERT_TRUE(guard);
    fs::create_directories(dir.path() / "project");
    auto project = core::upsert_project(**guard, project_name, (dir.path() / "project").string());
    ASSERT_TRUE(project);
    auto session = core::insert_session(**guard, project->id, session_name, "deepseek-flash", true, "high");
    ASSERT_TRUE(session);
    for (int n = 1; n <= turns; ++n) {
      const SeedTurn t = turn(std::to_string(n));
      ASSERT_TRUE(core::append_message(**guard, session->id, "user", t.question, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt));
      std::optional<std::string> reasoning;
      if (!t.reasoning.empty()) reasoning = t.reasoning;
      ASSERT_TRUE(core::append_message(**guard, session->id, "assistant", t.answer, reasoning, std::nullopt,
                                       std::nullopt, std::nullopt));
    }
  }

  testing::TempDir dir;
};

struct ProbeRun {
  std::expected<nlohmann::json, std::string> out = std::unexpected(std::string("page never loaded"));
  bool snapshot_saved = false;
};

// What a probe run does with the shell around the probe, if anything.
struct ProbeHooks {
  std::function<void(WindowShell&)> before;
  std::function<void(WindowShell&)> after;
};

// Opens the window on `data`, runs `probe` in the page once it has loaded,
// keeps a snapshot named `snapshot` where artifacts are kept, and closes. A
// page stuck longer than `limit_s` ends the test process.
ProbeRun run_page_probe(const fs::path& data, WindowOptions options, std::string probe, std::string snapshot,
                        ProbeHooks hooks = {}, guint limit_s = 240) {
  ProbeRun run;
  std::expected<std::string, std::string> text = std::unexpected(std::string("page never loaded"));
  bool loaded_once = false;
  const char* artifacts = std::getenv("PENNORAK_TEST_ARTIFACTS");
  run.snapshot_saved = artifacts == nullptr;
  options.on_page_loaded = [&](WindowShell& shell) {
    if (loaded_once) return;
    loaded_once = true;
    if (hooks.before) hooks.before(shell);
    shell.run_javascript(probe, [&](std::expected<std::string, std::string> r) {
      text = std::move(r);
      if (hooks.after) hooks.after(shell);
      if (!artifacts) return shell.close();
      shell.save_snapshot(fs::path(artifacts) / snapshot, [&](bool ok) {
        run.snapshot_saved = ok;
        shell.close();
      });
    });
  };
  guint watchdog = g_timeout_add_seconds(
      limit_s,
      [](gpointer) -> gboolean {
        ADD_FAILURE() << "window test timed out";
        std::abort();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  EXPECT_EQ(run_window_carrier(data, std::move(options)), 0);
  g_source_remove(watchdog);
  if (!text) {
    run.out = std::unexpected(text.error());
  } else if (auto parsed = util::parse_json(*text)) {
    run.out = std::move(*parsed);
  } else {
    run.out = std::unexpected("not JSON: " + *text);
  }
  return run;
}

TEST_F(WindowCarrierTest, PageCallsCommandsReceivesEventsAndStaysOnItsOrigin) {
  const fs::path data = dir.path() / "data";
  const fs::path project = dir.path() / "project";
  const fs::path outside = dir.path() / "outside" / "secret.txt";
  write_file(project / "notes" / "a b.txt", "hello 你好");
  write_file(outside, "secret");
  fs::create_symlink(outside, project / "escape.txt");
  {
    auto state = core::build_app_state(data);
    ASSERT_TRUE(state) << state.error();
    auto guard = (*state)->store->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(core::upsert_project(**guard, "p", project.string()));
  }

  std::string probe = replace_all(std::string(kProbe), "ASSET_INSIDE",
                                  js_quote(project_asset_url(project / "notes" / "a b.txt")));
  probe = replace_all(probe, "ASSET_LINK", js_quote(project_asset_url(project / "escape.txt")));
  probe = replace_all(probe, "ASSET_OUTSIDE", js_quote(project_asset_url(outside)));

  // Quotes, a backslash, a line separator and Chinese must arrive intact.
  const std::vector<std::string> payloads = {std::string(R"({"type":"a","text":"'\"\\ )") + "\xE2\x80\xA8" +
                                                 R"( </script>"})",
                                             R"({"type":"b","text":"你好"})", R"({"type":"c"})"};
  std::thread emitter;
  WindowOptions options;
  options.assets = test_assets();
  ProbeHooks hooks;
  hooks.before = [&](WindowShell& shell) {
    // Events come from a worker thread, as a turn sends them.
    emitter = std::thread([&shell, &payloads] {
      for (const auto& p : payloads) shell.emit("agent-event", p);
    });
  };
  hooks.after = [](WindowShell& shell) {
    shell.set_zoom(1.25);
    EXPECT_DOUBLE_EQ(shell.zoom(), 1.25);
  };
  auto run = run_page_probe(data, options, probe, "window.png", hooks);
  if (emitter.joinable()) emitter.join();

  ASSERT_TRUE(run.out) << run.out.error();
  const auto& o = *run.out;

  auto models = util::parse_json(o["models"].get<std::string>());
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 9u);
  EXPECT_EQ(o["unknown"], "Command no_such_command not found");
  EXPECT_TRUE(o["notText"].get<std::string>().starts_with("invalid message")) << o["notText"];
  // An asynchronous command answers from its own thread.
  EXPECT_NE(o["fromWorker"], "resolved");
  EXPECT_FALSE(o["fromWorker"].get<std::string>().empty());

  ASSERT_EQ(o["events"].size(), payloads.size()) << o["events"].dump();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(o["events"][i][0], "agent-event");
    EXPECT_EQ(o["events"][i][1], payloads[i]);
  }

  const auto& cfg = app_config();
  EXPECT_EQ(o["size"][0], cfg.window.width);
  EXPECT_EQ(o["size"][1], cfg.window.height);
  EXPECT_EQ(o["inside"][0], 200);
  EXPECT_EQ(o["inside"][1], "hello 你好");
  // A project file is data: never a page with the bridge.
  EXPECT_TRUE(o["insidePolicy"].get<std::string>().starts_with("sandbox")) << o["insidePolicy"];
  EXPECT_EQ(o["afterProjectFile"], "pennorak://app/index.html");
  EXPECT_EQ(o["viaLink"], 403);
  EXPECT_EQ(o["outside"], 403);
  EXPECT_EQ(o["missingPage"], 404);
  EXPECT_EQ(o["csp"], std::string(cfg.content_security_policy));
  EXPECT_EQ(o["location"], "pennorak://app/index.html");
  EXPECT_TRUE(run.snapshot_saved);

  // The setup published the engines' folders next to the program.
  const char* fonts = std::getenv("PENNORAK_FONTS_DIR");
  ASSERT_NE(fonts, nullptr);
  EXPECT_EQ(fs::path(fonts).filename(), "fonts");
  EXPECT_EQ(fs::path(std::getenv("PENNORAK_PDFIUM_DIR")).filename(), "pdfium");
}

// The real page in the real window: its stylesheet applies (the sidebar
// is laid out by it, not left as raw HTML), and on a machine without a
// release server the start-up update check shows no dialog.
constexpr std::string_view kStyleProbe = R"(
const out = {};
const handler = window.webkit.messageHandlers.pennorak;
const post = handler.postMessage.bind(handler);
out.dialogs = [];
out.updateChecks = [];
handler.postMessage = (text) => {
  const m = JSON.parse(text);
  if (m.cmd === 'plugin:dialog|message') out.dialogs.push(m.args.message);
  const answer = post(text);
  if (m.cmd === 'plugin:updater|check') answer.then((a) => out.updateChecks.push(a), (e) => out.updateChecks.push('error: ' + e.message));
  return answer;
};
for (let i = 0; i < 250 && !document.querySelector('nav.sidebar'); i++) await new Promise(r => setTimeout(r, 20));
const sidebar = document.querySelector('nav.sidebar');
const style = sidebar ? getComputedStyle(sidebar) : null;
out.sidebar = style ? [style.display, style.flexDirection] : null;
const css = document.querySelector('link[rel="stylesheet"]');
out.cssType = css ? (await fetch(css.href)).headers.get('content-type') : null;
out.htmlType = (await fetch('/index.html')).headers.get('content-type');
// The start-up check runs 3 s after the page starts.
for (let i = 0; i < 100 && out.updateChecks.length === 0; i++) await new Promise(r => setTimeout(r, 50));
await new Promise(r => setTimeout(r, 300));
return out;
)";

TEST_F(WindowCarrierTest, RealPageIsStyledAndStartsWithoutADialog) {
  auto run = run_page_probe(dir.path() / "data", WindowOptions{}, std::string(kStyleProbe), "window-page.png");
  ASSERT_TRUE(run.out) << run.out.error();
  const auto& o = *run.out;
  const std::string result = o.dump();
  ASSERT_TRUE(o["sidebar"].is_array()) << result;
  EXPECT_EQ(o["sidebar"][0], "flex") << result;
  EXPECT_EQ(o["sidebar"][1], "column") << result;
  EXPECT_TRUE(o["cssType"].is_string() && o["cssType"].get<std::string>().starts_with("text/css")) << result;
  EXPECT_TRUE(o["htmlType"].get<std::string>().starts_with("text/html")) << result;
  EXPECT_EQ(o["updateChecks"], nlohmann::json::array({"null"})) << result;
  EXPECT_EQ(o["dialogs"], nlohmann::json::array()) << result;
}

// A long conversation in the real page, read as a page: every message is
// in the document (the browser's find and a selection reach any of them),
// the view shows messages wherever the scroll bar puts it and reaches both
// ends, and PageUp from a focused row keeps reading with the focus in the
// conversation. Pointer drags are driven in Chromium by the page tests.
constexpr std::string_view kLongProbe = R"(
const out = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const until = async (f) => { for (let i = 0; i < 600 && !f(); i++) await sleep(50); return !!f(); };
const projectRow = () => [...document.querySelectorAll('nav.sidebar button, nav.sidebar [role="button"]')].find((b) => b.textContent.includes('长会话'));
await until(projectRow);
projectRow()?.click();
out.opened = await until(() => document.body.textContent.includes('第 500 份报告共三部分'));
await sleep(500);
const list = document.querySelector('[data-testid="messages"]');
const shows = () => {
  const b = list.getBoundingClientRect();
  return !!document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)?.closest('.message-row');
};
out.rows = list.querySelectorAll('.message-row').length;
const jumps = [];
for (const to of [0, 0.5, 0.25, 1]) {
  list.scrollTop = to * list.scrollHeight;
  await frame();
  jumps.push(shows());
  await sleep(300);
}
out.jumpsShow = jumps;
out.fromEnd = Math.round(list.scrollHeight - list.scrollTop - list.clientHeight);
list.scrollTop = 0;
await sleep(300);
out.top = list.scrollTop;
list.scrollTop = list.scrollHeight;
await sleep(300);
getSelection().removeAllRanges();
out.found = window.find('第 5 份报告共三部分', false, false, true);
const foundRow = getSelection().anchorNode?.parentElement?.closest('.message-row');
out.foundAt = [...list.querySelectorAll('.message-row')].indexOf(foundRow);
getSelection().selectAllChildren(list);
out.selected = new Set([...getSelection().toString().matchAll(/第 (\d+) 份报告共三部分/g)].map((m) => m[1])).size;
getSelection().removeAllRanges();
list.scrollTop = list.scrollHeight;
await sleep(500);
const summaries = list.querySelectorAll('article.bubble.assistant summary');
summaries[summaries.length - 1].focus();
out.focusedFirst = document.activeElement.tagName;
const start = list.scrollTop;
out.keys = [];
for (let i = 0; i < 40; i++) {
  const on = document.activeElement;
  on.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageUp', bubbles: true, cancelable: true }));
  if (i < 6) out.keys.push([on.tagName, Math.round(list.scrollTop)]);
  await frame();
}
await sleep(300);
out.pagedScreens = Math.floor((start - list.scrollTop) / list.clientHeight);
out.focusInList = list.contains(document.activeElement);
return out;
)";

TEST_F(WindowCarrierTest, RealPageReadsALongConversationAsAPage) {
  const fs::path data = dir.path() / "data";
  seed_session(data, "长会话", "长会话", 500, [](const std::string& k) {
    return SeedTurn{"第 " + k + " 轮：请整理第 " + k + " 份报告的要点",
                    "## 第 " + k + " 份报告的要点\n\n第 " + k + " 份报告共三部分，下面逐条整理。\n\n" +
                        "| 指标 | 本期 |\n|---|---|\n| 收入 | 120 |\n\n```python\nprint(" + k + ")\n```",
                    "先读第 " + k + " 份报告。"};
  });
  if (HasFatalFailure()) return;
  auto run = run_page_probe(data, WindowOptions{}, std::string(kLongProbe), "window-long-session.png", {}, 300);
  ASSERT_TRUE(run.out) << run.out.error();
  const auto& o = *run.out;
  const std::string result = o.dump();
  EXPECT_EQ(o["opened"], true) << result;
  EXPECT_EQ(o["rows"], 1000) << result;
  EXPECT_EQ(o["jumpsShow"], nlohmann::json::array({true, true, true, true})) << result;
  EXPECT_LE(o["fromEnd"].get<int>(), 1) << result;
  EXPECT_EQ(o["top"], 0) << result;
  EXPECT_EQ(o["found"], true) << result;
  EXPECT_EQ(o["foundAt"], 9) << result;
  EXPECT_EQ(o["selected"], 500) << result;
  EXPECT_GE(o["pagedScreens"].get<int>(), 30) << result;
  EXPECT_EQ(o["focusInList"], true) << result;
}

// On a screen smaller than its size the window opens within the screen's
// work area, so the composer at the page's foot shows, and a short project
// name shows whole in the sidebar. The screen is a display of its own, 960
// by 640, which only a child process can open.
TEST_F(WindowCarrierTest, OpensWithinASmallScreen) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string ready_fd = std::to_string(ready[1]);
  pid_t xvfb = ::fork();
  ASSERT_GE(xvfb, 0);
  if (xvfb == 0) {
    ::close(ready[0]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", ready_fd.c_str(), "-screen", "0", "960x640x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string display;
  for (char c; ::read(ready[0], &c, 1) == 1 && c != '\n';) display += c;
  ::close(ready[0]);

  const fs::path out = dir.path() / "size.json";
  int status = -1;
  if (!display.empty()) {
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("DISPLAY", (":" + display).c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("PENNORAK_WINDOW_PROBE_OUT", out.c_str(), 1);
      ::execl("/proc/self/exe", "window-child", "--gtest_filter=WindowCarrierTest.DISABLED_ReportsItsSize",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (child > 0) ::waitpid(child, &status, 0);
  }
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto o = util::parse_json(text);
  ASSERT_TRUE(o) << text;
  EXPECT_EQ((*o)["size"], nlohmann::json::parse("[960,640]")) << text;
  // The name's text fits the room its row gives it.
  ASSERT_TRUE((*o)["name"].is_array()) << text;
  EXPECT_EQ((*o)["name"][0], "季度资料") << text;
  EXPECT_LE((*o)["name"][1].get<int>(), (*o)["name"][2].get<int>()) << text;
}

// The child half of the test above: the page's size in the window, and the
// project name's width against its room.
TEST_F(WindowCarrierTest, DISABLED_ReportsItsSize) {
  const char* out = std::getenv("PENNORAK_WINDOW_PROBE_OUT");
  if (out == nullptr) GTEST_SKIP() << "started by OpensWithinASmallScreen";
  const fs::path data = dir.path() / "data";
  fs::create_directories(dir.path() / "季度资料");
  {
    auto state = core::build_app_state(data);
    ASSERT_TRUE(state) << state.error();
    auto guard = (*state)->store->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(core::upsert_project(**guard, "季度资料", (dir.path() / "季度资料").string()));
  }
  WindowOptions options;  // the real page
  constexpr std::string_view kProbe = R"(
for (let i = 0; i < 250 && !document.querySelector('.project-name'); i++) await new Promise(r => setTimeout(r, 20));
await document.fonts.ready;
const name = document.querySelector('.project-name');
return {size: [window.innerWidth, window.innerHeight], name: name && [name.textContent, name.scrollWidth, name.clientWidth]};
)";
  auto run = run_page_probe(data, options, std::string(kProbe), "window-small-screen.png");
  ASSERT_TRUE(run.out) << run.out.error();
  std::ofstream(out) << run.out->dump();
}

// The X test extension's pointer and keys, reached at run time so that
// only these tests need it: moves, clicks and presses as a user does.
class FakeInput {
 public:
  FakeInput() {
    x11_ = ::dlopen("libX11.so.6", RTLD_NOW);
    xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW);
    if (!x11_ || !xtst_) return;
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11_, "XOpenDisplay"));
    flush_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XFlush"));
    close_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XCloseDisplay"));
    motion_ = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(::dlsym(xtst_, "XTestFakeMotionEvent"));
    button_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst_, "XTestFakeButtonEvent"));
    key_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst_, "XTestFakeKeyEvent"));
    keycode_ = reinterpret_cast<unsigned char (*)(void*, unsigned long)>(::dlsym(x11_, "XKeysymToKeycode"));
    if (open && flush_ && close_ && motion_ && button_ && key_ && keycode_) display_ = open(nullptr);
  }
  ~FakeInput() {
    if (display_) close_(display_);
    if (xtst_) ::dlclose(xtst_);
    if (x11_) ::dlclose(x11_);
  }
  bool ready() const { return display_ != nullptr; }
  void move(int x, int y) {
    motion_(display_, -1, x, y, 0);
    flush_(display_);
  }
  void click() {
    button_(display_, 1, 1, 0);
    button_(display_, 1, 0, 0);
    flush_(display_);
  }
  // To the screen's far corner, out of the way of the tests that follow.
  void park() {
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    move(screen.x + screen.width - 1, screen.y + screen.height - 1);
  }
  // A key by its X key symbol (0xff55 is PageUp, 0xff56 PageDown); it goes
  // to the window under the pointer.
  void press(unsigned long keysym) {
    const unsigned code = keycode_(display_, keysym);
    key_(display_, code, 1, 0);
    key_(display_, code, 0, 0);
    flush_(display_);
  }

 private:
  void* x11_ = nullptr;
  void* xtst_ = nullptr;
  void* display_ = nullptr;
  int (*flush_)(void*) = nullptr;
  int (*close_)(void*) = nullptr;
  int (*motion_)(void*, int, int, int, unsigned long) = nullptr;
  int (*button_)(void*, unsigned, int, unsigned long) = nullptr;
  int (*key_)(void*, unsigned, int, unsigned long) = nullptr;
  unsigned char (*keycode_)(void*, unsigned long) = nullptr;
};

// Runs the main loop for a while, as the window would between a user's moves.
void pump(int ms) {
  const gint64 until = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
}

GtkWidget* find_web_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

std::string label_text(GtkWidget* w) {
  if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
  if (!GTK_IS_CONTAINER(w)) return "";
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  std::string text;
  for (GList* c = children; c && text.empty(); c = c->next) text = label_text(GTK_WIDGET(c->data));
  g_list_free(children);
  return text;
}

// The text of the tooltip on the screen, if one shows.
std::string shown_tooltip() {
  std::string text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* win = GTK_WIDGET(w->data);
    if (gtk_widget_get_visible(win) && std::string_view(G_OBJECT_TYPE_NAME(win)) == "GtkTooltipWindow")
      text = label_text(win);
  }
  g_list_free(windows);
  return text;
}

// The web view of the window, and where it starts on the screen.
GtkWidget* shown_web_view(gint* x, gint* y) {
  GtkWidget* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !view; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) view = find_web_view(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (view) gdk_window_get_origin(gtk_widget_get_window(view), x, y);
  return view;
}

// A script's answer, waited for on the main loop.
nlohmann::json ask_page(WindowShell& shell, std::string script) {
  std::optional<nlohmann::json> answer;
  shell.run_javascript(std::move(script), [&](std::expected<std::string, std::string> r) {
    auto parsed = r ? util::parse_json(*r) : std::unexpected(r.error());
    answer = parsed ? *parsed : nlohmann::json(parsed.error());
  });
  while (!answer) pump(20);
  return *answer;
}

// A quick click on the keys button opens its drawer with no tooltip over
// it: the window's own tooltip, which the web view sets once it has seen
// the pointer on a title, would show after the click and stay while the
// pointer rests.
TEST_F(WindowCarrierTest, AHeaderTooltipDoesNotShowOverTheDrawerItOpened) {
  FakeInput input;
  if (!input.ready()) GTEST_SKIP() << "no X test extension";
  constexpr std::string_view kProbe = R"(
for (let i = 0; i < 250 && !document.querySelector('header .header-btn'); i++) await new Promise(r => setTimeout(r, 20));
const b = document.querySelector('button[aria-label="打开密钥与服务"]').getBoundingClientRect();
window.__at = [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];
return window.__at;
)";
  std::string after;
  bool drawer = false;
  ProbeHooks hooks;
  hooks.after = [&](WindowShell& shell) {
    gint ox = 0, oy = 0;
    ASSERT_NE(shown_web_view(&ox, &oy), nullptr);
    const auto at = ask_page(shell, "return window.__at;");
    input.move(ox + at[0].get<int>(), oy + at[1].get<int>());
    input.click();
    pump(2000);
    after = shown_tooltip();
    drawer = ask_page(shell, "return !!document.querySelector('[data-testid=\"keys-drawer\"]');") == true;
    input.park();
  };
  auto run = run_page_probe(dir.path() / "data", WindowOptions{}, std::string(kProbe), "window-drawer-tooltip.png", hooks);
  ASSERT_TRUE(run.out) << run.out.error();
  EXPECT_TRUE(drawer);
  EXPECT_EQ(after, "");
}

// PageUp and PageDown pressed in the empty message box page the
// conversation, as real keys of the window.
TEST_F(WindowCarrierTest, PagingKeysInTheEmptyMessageBoxPageTheConversation) {
  FakeInput input;
  if (!input.ready()) GTEST_SKIP() << "no X test extension";
  const fs::path data = dir.path() / "data";
  seed_session(data, "报告", "会话", 20, [](const std::string& k) {
    return SeedTurn{"请整理第 " + k + " 份报告", "第 " + k + " 份报告共三部分。\n\n- 一\n- 二\n- 三", ""};
  });
  if (HasFatalFailure()) return;
  constexpr std::string_view kProbe = R"(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (f) => { for (let i = 0; i < 600 && !f(); i++) await sleep(20); return !!f(); };
await until(() => [...document.querySelectorAll('nav.sidebar button')].some((b) => b.textContent.includes('报告')));
[...document.querySelectorAll('nav.sidebar button')].find((b) => b.textContent.includes('报告')).click();
await until(() => document.body.textContent.includes('第 20 份报告共三部分'));
await sleep(300);
const box = document.querySelector('textarea.composer-input');
box.focus();
const b = box.getBoundingClientRect();
window.__at = [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];
return window.__at;
)";
  constexpr std::string_view kWhere =
      "const l = document.querySelector('[data-testid=\"messages\"]');"
      "return [Math.round(l.scrollTop), document.activeElement.matches('textarea.composer-input')];";
  nlohmann::json end, up, down;
  ProbeHooks hooks;
  hooks.after = [&](WindowShell& shell) {
    gint ox = 0, oy = 0;
    ASSERT_NE(shown_web_view(&ox, &oy), nullptr);
    // The keys go to the window under the pointer.
    const auto at = ask_page(shell, "return window.__at;");
    input.move(ox + at[0].get<int>(), oy + at[1].get<int>());
    pump(300);
    end = ask_page(shell, std::string(kWhere));
    input.press(0xff55);
    pump(500);
    up = ask_page(shell, std::string(kWhere));
    input.press(0xff56);
    pump(500);
    down = ask_page(shell, std::string(kWhere));
    input.park();
  };
  auto run = run_page_probe(data, WindowOptions{}, std::string(kProbe), "window-paging-keys.png", hooks);
  ASSERT_TRUE(run.out) << run.out.error();
  ASSERT_TRUE(end.is_array()) << end;
  EXPECT_LT(up[0].get<int>(), end[0].get<int>()) << end << up;
  EXPECT_EQ(up[1], true) << up;
  EXPECT_GT(down[0].get<int>(), up[0].get<int>()) << up << down;
}

TEST_F(WindowCarrierTest, FailedStateEndsStartUp) {
  WindowOptions options;
  options.assets = test_assets();
  options.build_state = [](const fs::path&) -> std::expected<std::shared_ptr<core::AppState>, std::string> {
    return std::unexpected(std::string("disk \"full\""));
  };
  ::testing::internal::CaptureStderr();
  int rc = run_window_carrier(dir.path() / "data", options);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(err, "failed to initialize app state: \"disk \\\"full\\\"\"\n");
}

}  // namespace
}  // namespace pennorak::shell
