// The shell operations every carrier shares, against a fake update service
// on loopback: the update check, the signed download and install with its
// progress events, restart, the opener and the permission set.
#include "shell/shell_services.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/system_opener.h"
#include "shell/process_restart.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/json_read.h"
#include "support/read_file.h"

namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;

// Exercises the shell's plugin operations by name: call_and_wait parses a name such as
// "plugin:updater|check", hands it to ShellServices and returns the answer or an error text. The
// fixture points the updater at a loopback HTTP server, gives it the signer's public key, and
// records opener calls, events and restarts in members the tests read afterwards. An install needs
// its steps in order: serve_release sets the release, a check finds it, and the rid from that
// check names it in the install call. The last tests cover name parsing and the token hand-over.
class RecordingHandle : public core::AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    // An event may come from a task on the runner. Tests read events without this lock, which
    // works because call_and_wait has joined the runner by then.
    std::lock_guard<std::mutex> l(m);
    // Name and payload are joined by one space, and the install test cuts at the first space to
    // get the JSON back, so an event name must not contain one.
    events.push_back(std::string(event) + " " + payload);
  }
  std::mutex m;
  std::vector<std::string> events;
};

class FakeOpener : public core::SystemOpener {
 public:
  TextResult<void> open_uri(const std::string& uri) override {
    // Every URL is accepted, so one that is missing from opened was refused before it reached the
    // opener.
    opened.push_back(uri);
    return {};
  }
  TextResult<void> reveal(const std::string& uri) override {
    revealed.push_back(uri);
    return {};
  }
  std::vector<std::string> opened, revealed;
};

// Serves /latest.json and /pennorak-new on loopback.
class UpdateService {
 public:
  UpdateService() {
    // The manifest and its status are read at request time, so a test can change the release
    // between two calls without restarting the server.
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> l(m_);
      res.status = manifest_status;
      res.set_content(manifest, "application/json");
    });
    server_.Get("/pennorak-new", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> l(m_);
      res.set_content(program, "application/octet-stream");
    });
    // The system picks a free port, so parallel runs do not collide. Binding happens before the
    // thread starts, because url() needs the port as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening blocks until stop(), hence the thread. The constructor then polls until the server
    // runs, so the first request and an early stop() both meet a running server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateService() {
    // Stop comes before join: the thread ends only when listening returns, so joining first would
    // wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int manifest_status = 200;
  std::string manifest;
  std::string program;

 private:
  std::mutex m_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Runs one call and waits for its answer.
ipc::CommandResult call_and_wait(ShellServices& services, std::string_view name, const nlohmann::json& args,
                                 core::AppHandle& app) {
  util::TaskRunner runner;
  std::optional<ipc::CommandResult> out;
  auto plugin = parse_plugin_call(name);
  // The failures made in this helper have texts of their own, so a test can tell an operation left
  // to the carrier from one the services refused, whose error passes through unchanged.
  if (!plugin) return std::unexpected(std::string("not a plugin call"));
  // The callback writes to a local by reference and may run on a runner thread, so the result is
  // read only after join_all. A false return means the services did not take the operation, and
  // that outcome wins over any answer.
  bool handled = services.call(*plugin, args, app, runner, [&](ipc::CommandResult r) { out = std::move(r); });
  runner.join_all();
  if (!handled) return std::unexpected(std::string("left to the carrier"));
  return out.value_or(std::unexpected(std::string("no answer")));
}

using pennorak::testing::read_file;

class ShellServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target = dir.path() / "pennorak";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // services see it. Its text is what must survive a refused install.
    std::ofstream(target, std::ios::binary) << "old program";
    ShellServicesOptions o;
    o.updater.manifest_url = service.url("/latest.json");
    o.updater.public_key = signer.public_key_config();
    o.current_version = "2026.9.11";
    o.install_target = target;
    o.opener = &opener;
    // The callback only sets a flag, which lets the test process carry on after a restart call.
    o.on_restart = [this] { restarted = true; };
    services = std::make_unique<ShellServices>(std::move(o));
  }

  // The signature is a separate argument so that a test can pair a program with one made by
  // another key. The manifest carries the whole signature file in base64, and its download URL
  // leads back to this service.
  void serve_release(const std::string& version, const std::string& program, const std::string& signature_file) {
    service.program = program;
    service.manifest = nlohmann::json{{"version", version},
                                      {"notes", "修复若干问题"},
                                      {"pub_date", "2026-09-20T08:00:00Z"},
                                      {"platforms",
                                       {{"linux-x86_64",
                                         {{"url", service.url("/pennorak-new")},
                                          {"signature", util::base64_encode(signature_file)}}}}}}
                           .dump();
  }

  nlohmann::json check() {
    auto r = call_and_wait(*services, "plugin:updater|check", nlohmann::json::object(), app);
    // The message is evaluated only when the expectation fails, so error() is not touched on a
    // successful result. A failed check also returns null JSON, but the test is already marked as
    // failed.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? util::parse_json(*r).value() : nlohmann::json();
  }

  testing::TempDir dir;
  fs::path target;
  UpdateService service;
  testing::MinisignSigner signer;
  FakeOpener opener;
  RecordingHandle app;
  bool restarted = false;
  // Declared last and so destroyed first, while the opener it points to and the fixture its
  // restart callback uses still exist.
  std::unique_ptr<ShellServices> services;
};

TEST_F(ShellServicesTest, CheckDescribesANewerReleaseAndIsNullOtherwise) {
  serve_release("2026.10.1", "new", signer.sign("new"));
  auto found = check();
  ASSERT_TRUE(found.is_object());
  EXPECT_TRUE(found["available"].get<bool>());
  EXPECT_EQ(found["currentVersion"], "2026.9.11");
  EXPECT_EQ(found["version"], "2026.10.1");
  EXPECT_EQ(found["body"], "修复若干问题");
  EXPECT_EQ(found["date"], "2026-09-20T08:00:00Z");
  EXPECT_EQ(found["rawJson"]["version"], "2026.10.1");
  EXPECT_TRUE(found["rid"].is_number_unsigned());

  // Version parts compare as numbers: as text "2026.9.2" would sort after "2026.9.11", but 2 is
  // less than 11, so it is older and gives null.
  for (const char* same_or_older : {"2026.9.11", "2026.9.2"}) {
    serve_release(same_or_older, "new", signer.sign("new"));
    EXPECT_TRUE(check().is_null()) << same_or_older;
  }
  // Status 204 means there is no update and is not a failure, unlike the 404 in the next test.
  service.manifest_status = 204;
  EXPECT_TRUE(check().is_null());
}

// Each case gets one step further than the one before: HTTP status, JSON object, version, platform
// entry, then the fields of that entry. The error text shows which step refused it.
TEST_F(ShellServicesTest, CheckRejectsAnUnusableManifest) {
  struct Case {
    int status;
    std::string body;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {404, "{}", "status 404"},
      {200, "not json", "not a JSON object"},
      {200, R"({"version":"soon"})", "invalid version"},
      {200, R"({"version":"2026.10.1","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})",
       "no entry for linux-x86_64"},
      {200, R"({"version":"2026.10.1","platforms":{"linux-x86_64":{"url":"https://x"}}})", "needs a url and a signature"},
  };
  for (const auto& c : cases) {
    service.manifest_status = c.status;
    service.manifest = c.body;
    auto r = call_and_wait(*services, "plugin:updater|check", nlohmann::json::object(), app);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

// A build without a signing key cannot install: the start-up check is
// quiet (even when the manifest cannot be reached), the user's check still
// reports what happened, and a build with a key reports its failures.
TEST_F(ShellServicesTest, SilentCheckIsQuietOnlyWhileTheBuildCannotUpdate) {
  const nlohmann::json silent = {{"silent", true}};
  ShellServicesOptions o;
  o.updater.manifest_url = "http://127.0.0.1:1/latest.json";  // nothing listens there
  o.current_version = "2026.9.11";
  ShellServices keyless(o);
  auto quiet = call_and_wait(keyless, "plugin:updater|check", silent, app);
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  EXPECT_EQ(*quiet, "null");
  EXPECT_FALSE(call_and_wait(keyless, "plugin:updater|check", nlohmann::json::object(), app).has_value());

  // The key is the only difference from the keyless options, so the failure below shows that
  // quietness depends on the missing key and not on the silent flag alone.
  o.updater.public_key = signer.public_key_config();
  ShellServices keyed(o);
  EXPECT_FALSE(call_and_wait(keyed, "plugin:updater|check", silent, app).has_value());
  serve_release("2026.10.1", "new", signer.sign("new"));
  // With a key and a reachable service, silent does not hide a release that was found.
  auto found = call_and_wait(*services, "plugin:updater|check", silent, app);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(util::parse_json(*found).value()["version"], "2026.10.1");
}

TEST_F(ShellServicesTest, InstallsOnlyAVerifiedDownloadAndReportsProgress) {
  // A second signer has its own key, so its signature covers the right bytes but does not match
  // the public key in the updater's options.
  testing::MinisignSigner stranger;
  serve_release("2026.10.1", "new program", stranger.sign("new program"));
  auto bad = check();
  auto refused = call_and_wait(*services, "plugin:updater|download_and_install", {{"rid", bad["rid"]}}, app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read_file(target), "old program");

  serve_release("2026.10.1", "new program", signer.sign("new program"));
  auto good = check();
  // Drops whatever the refused attempt emitted, so that front() below belongs to this install.
  app.events.clear();
  auto ok = call_and_wait(*services, "plugin:updater|download_and_install", {{"rid", good["rid"]}}, app);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, "null");
  EXPECT_EQ(read_file(target), "new program");
  const std::string rid = std::to_string(good["rid"].get<std::uint64_t>());
  // The least possible sequence is Started, one Progress and Finished.
  ASSERT_GE(app.events.size(), 3u);
  // The payload is compared as text, so key order counts. The length 11 is that of "new program":
  // 3 + 1 + 7.
  EXPECT_EQ(app.events.front(),
            "updater-progress {\"rid\":" + rid + ",\"event\":\"Started\",\"data\":{\"contentLength\":11}}");
  EXPECT_EQ(app.events.back(), "updater-progress {\"rid\":" + rid + ",\"event\":\"Finished\"}");
  std::uint64_t total = 0;
  // Skips the first and last event. Only the sum is checked, because the download may arrive in
  // pieces of any size: one of 11 bytes or two of 4 and 7 both pass.
  for (std::size_t i = 1; i + 1 < app.events.size(); ++i) {
    auto payload = util::parse_json(app.events[i].substr(app.events[i].find(' ') + 1)).value();
    EXPECT_EQ(payload["event"], "Progress");
    total += payload["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, 11u);

  // An installed update is spent; an unknown one was never offered.
  for (const auto& rid_arg : {good["rid"], nlohmann::json(999)}) {
    auto again = call_and_wait(*services, "plugin:updater|download_and_install", {{"rid", rid_arg}}, app);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "unknown update: " + rid_arg.dump());
  }
}

TEST_F(ShellServicesTest, PermissionSetOpenerAndRestart) {
  auto refused = call_and_wait(*services, "plugin:window|set_title", {{"title", "x"}}, app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "plugin:window|set_title not allowed");
  // An allowed operation that the services do not carry out themselves makes call return false,
  // which differs from the refusal above.
  EXPECT_EQ(call_and_wait(*services, "plugin:dialog|message", {}, app).error(), "left to the carrier");
  EXPECT_EQ(call_and_wait(*services, "plugin:webview|set_webview_zoom", {}, app).error(), "left to the carrier");

  EXPECT_TRUE(call_and_wait(*services, "plugin:opener|open_url", {{"url", "https://example.com/a"}}, app));
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd"}) {
    auto r = call_and_wait(*services, "plugin:opener|open_url", {{"url", url}}, app);
    ASSERT_FALSE(r.has_value()) << url;
  }
  // One entry proves that neither refused URL reached the opener.
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.com/a"});
  EXPECT_FALSE(call_and_wait(*services, "plugin:opener|reveal_item_in_dir", {{"path", "relative"}}, app));

  EXPECT_FALSE(restarted);
  EXPECT_EQ(call_and_wait(*services, "plugin:process|restart", {}, app).value(), "null");
  EXPECT_TRUE(restarted);
  // A restart has two effects: the callback from the options runs, and restart_requested() reports
  // it.
  EXPECT_TRUE(restart_requested());
}

TEST(PluginCallNames, OnlyThePluginFormParses) {
  auto c = parse_plugin_call("plugin:dialog|message");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->part, "dialog");
  EXPECT_EQ(c->operation, "message");
  // The bad names lack, in turn, the prefix, the separator, the part and the operation.
  for (const char* bad : {"list_models", "plugin:dialog", "plugin:|x", "plugin:x|"}) EXPECT_FALSE(parse_plugin_call(bad)) << bad;
}

TEST(ServeTokenHandOver, TravelsThroughAMemoryFileOnly) {
  const std::string token(64, 'a');
  ASSERT_TRUE(hand_over_serve_token(token));
  EXPECT_EQ(take_serve_token(), token);
  // Taking the token also removes the variable, so the second take below finds nothing.
  EXPECT_EQ(std::getenv(kServeTokenFdVariable), nullptr);
  EXPECT_EQ(take_serve_token(), std::nullopt);
  // A number that names some other file is neither read nor closed.
  setenv(kServeTokenFdVariable, "0", 1);
  EXPECT_EQ(take_serve_token(), std::nullopt);
  // The hand-over accepts any text; the form of the token is checked when it is taken.
  ASSERT_TRUE(hand_over_serve_token("not a token"));
  EXPECT_EQ(take_serve_token(), std::nullopt);
}

}  // namespace
}  // namespace pennorak::shell
