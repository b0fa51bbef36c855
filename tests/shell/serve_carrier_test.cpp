// The serve carrier on loopback, driven by an HTTP client as a browser
// would: the token, Host and Origin checks, commands and the event stream.
#include "shell/serve_carrier.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "core/app_state.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "support/temp_dir.h"
#include "util/json_read.h"

namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;

// Gives each test its own data folder, a running carrier and a client. Port 0 lets the system pick
// a free port, so tests must ask carrier->port() for the real one.
class ServeCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = core::build_app_state(dir.path() / "data");
    ASSERT_TRUE(s) << s.error();
    auto c = ServeCarrier::start(*s, 0);
    ASSERT_TRUE(c) << c.error();
    carrier = std::move(*c);
    client = std::make_unique<httplib::Client>("127.0.0.1", carrier->port());
    client->set_read_timeout(10, 0);
  }
  // This runs even when an ASSERT in SetUp has failed, so carrier may still be null. One test
  // stops the carrier itself, so a second stop() has to be harmless.
  void TearDown() override {
    if (carrier) carrier->stop();
  }
  // Joins with "?" or "&" as the path needs: "/events" becomes "/events?token=...", while a path
  // that already has a query gets "&token=...".
  std::string with_token(const std::string& path) const {
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + carrier->token();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(carrier->port()); }

  testing::TempDir dir;
  std::unique_ptr<ServeCarrier> carrier;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ServeCarrierTest, PrintsOneLoopbackUrlWithALongRandomToken) {
  EXPECT_EQ(carrier->url(), "http://" + host() + "/?token=" + carrier->token());
  // 64 lowercase hex digits, which is room for 32 bytes.
  EXPECT_EQ(carrier->token().size(), 64u);
  EXPECT_EQ(carrier->token().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ServeCarrierTest, RefusesRequestsWithoutTheRightTokenHostOrOrigin) {
  // As long as the real token, so this case can fail only on content. The short token below covers
  // the length.
  const std::string other_token(carrier->token().size(), '0');
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
  };
  // Each case breaks one thing. The Host and Origin cases carry the right token, so their 403 must
  // come from the header, and the last one shows that the token's value does not count when it
  // comes in a cookie.
  const std::vector<Case> cases = {
      {"no token", "/", {}},
      {"wrong token", "/?token=" + other_token, {}},
      {"short token", "/?token=" + carrier->token().substr(1), {}},
      {"foreign host", with_token("/"), {{"Host", "evil.example:" + std::to_string(carrier->port())}}},
      {"other port", with_token("/"), {{"Host", "127.0.0.1:1"}}},
      {"foreign origin", with_token("/"), {{"Origin", "http://evil.example"}}},
      {"other localhost origin", with_token("/"), {{"Origin", "http://127.0.0.1:1"}}},
      {"no token on events", "/events", {}},
      {"cookie alone on events", "/events", {{"Cookie", "pennorak_token=" + carrier->token()}}},
  };
  for (const auto& c : cases) {
    auto res = client->Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
  }
  auto post = client->Post("/ipc/list_models", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);
  // The same holds for commands: the token is taken from the query, not from a cookie.
  auto cookie_post = client->Post("/ipc/list_models", {{"Cookie", "pennorak_token=" + carrier->token()}}, "{}",
                                  "application/json");
  ASSERT_TRUE(cookie_post);
  EXPECT_EQ(cookie_post->status, 403);
}

TEST(PagePolicy, NeverAllowsTheDevelopmentServer) {
  for (std::string_view policy : {std::string_view(kServeContentSecurityPolicy), app_config().content_security_policy}) {
    EXPECT_EQ(policy.find("127.0.0.1:1420"), std::string_view::npos) << policy;
    // Cuts out one directive, from its name up to the next ";" or the end of the policy. A policy
    // without script-src makes substr throw, which also fails the test.
    auto script = policy.substr(policy.find("script-src"));
    script = script.substr(0, script.find(';'));
    EXPECT_EQ(script, "script-src 'self' 'unsafe-inline'") << policy;
  }
}

// Follows a browser's first visit: the page is opened with the token, its answer sets a cookie
// holding a separate key, and that key then opens the assets but no commands.
TEST_F(ServeCarrierTest, ServesThePageWithPolicyAndTheAssetsWithTheCookie) {
  auto res = client->Get(with_token("/").c_str(), {{"Origin", "http://" + host()}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kServeContentSecurityPolicy);
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_NE(res->body.find("<div id=\"root\">"), std::string::npos);
  const std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Cookies reach every port of the host: the cookie is not the token.
  EXPECT_EQ(cookie.find(carrier->token()), std::string::npos);
  // The value lies between the first "=" and the first ";". In "pennorak_token=abc; HttpOnly"
  // these are at 14 and 18, so 18 - 14 - 1 = 3 characters are taken from 15 on.
  const std::string page_key = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  auto with_key = client->Post("/ipc/list_models?token=" + page_key, "{}", "application/json");
  ASSERT_TRUE(with_key);
  EXPECT_EQ(with_key->status, 403);

  // The browser fetches the script without the query, carrying the cookie.
  const EmbeddedAsset* script = nullptr;
  for (const auto& a : embedded_assets())
    if (a.path.ends_with(".js")) script = &a;
  ASSERT_NE(script, nullptr);
  auto js = client->Get(("/" + std::string(script->path)).c_str(),
                        {{"Cookie", "pennorak_token=" + page_key}, {"Host", "localhost:" + std::to_string(carrier->port())}});
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->body.size(), script->data.size());

  // With a good token an unknown path is 404, not 403, so the two failures can be told apart.
  auto missing = client->Get(with_token("/nothing-here.js").c_str());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(ServeEncoding, AcceptEncodingAndContentNames) {
  struct Case {
    std::string_view header, coding;
    bool taken;
  };
  // The rules in the table: names match in any letter case and with spaces around them, a q of
  // zero in any spelling refuses, and any q above it accepts. Names match whole, so "x-gzip" is
  // not gzip, and neither "*" nor an empty header takes a coding.
  const Case codings[] = {
      {"br", "br", true},           {"gzip, deflate, br", "br", true}, {"gzip, deflate", "br", false},
      {"BR;q=0.5", "br", true},     {"br;q=0", "br", false},           {"br; q=0.000", "br", false},
      {"br;q=0.01", "br", true},    {"", "gzip", false},               {"x-gzip", "gzip", false},
      {" gzip ;q=1", "gzip", true}, {"*", "gzip", false},
  };
  for (const auto& c : codings) EXPECT_EQ(accepts_encoding(c.header, c.coding), c.taken) << c.header;
  // A content name sits directly in assets/ and ends in "-" and eight characters before the
  // extension. Those eight may hold a "-" themselves: in "CTRA-rTL" a split at the last dash would
  // leave just "rTL".
  EXPECT_TRUE(is_content_named("assets/index-DXGwKNt9.js"));
  EXPECT_TRUE(is_content_named("assets/KaTeX_Main-Bold-Cx986IdX.woff2"));
  EXPECT_TRUE(is_content_named("assets/Caligraphic-Regular-CTRA-rTL.woff"));
  // These names can stay the same while their content changes, or lie outside assets/ proper.
  // Taking one for a content name would let browsers keep an old copy for good.
  EXPECT_FALSE(is_content_named("index.html"));
  EXPECT_FALSE(is_content_named("assets/index.js"));
  EXPECT_FALSE(is_content_named("assets/sub/index-DXGwKNt9.js"));
  EXPECT_FALSE(is_content_named("favicon-DXGwKNt9.ico"));
}

TEST_F(ServeCarrierTest, PageFilesGoOutCompressedOnceAndHashedOnesAreCachedForGood) {
  auto page = client->Get(with_token("/").c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  const std::string cookie = page->get_header_value("Set-Cookie");
  const std::string key = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);

  const EmbeddedAsset* script = nullptr;
  // The cases need a script that was embedded in both compressed forms as well as plain; without
  // one the test cannot run.
  for (const auto& a : embedded_assets())
    if (a.path.ends_with(".js") && !a.brotli.empty() && !a.gzip.empty()) script = &a;
  ASSERT_NE(script, nullptr);
  auto text = [](std::span<const unsigned char> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
  struct Case {
    std::string accept, encoding, body;
  };
  // Brotli wins when both are accepted, even if it is listed last. A q of zero rules it out and
  // leaves gzip, and "identity" gets the plain bytes with no Content-Encoding header.
  const Case cases[] = {
      {"gzip, deflate, br", "br", text(script->brotli)},
      {"gzip, deflate", "gzip", text(script->gzip)},
      {"br;q=0, gzip", "gzip", text(script->gzip)},
      {"identity", "", text(script->data)},
  };
  // One kept-alive connection for all, with a body-less HEAD answer between.
  client->set_decompress(false);
  client->set_keep_alive(true);
  const std::string path = "/" + std::string(script->path);
  for (const auto& c : cases) {
    auto res = client->Get(path.c_str(), {{"Cookie", "pennorak_token=" + key}, {"Accept-Encoding", c.accept}});
    ASSERT_TRUE(res) << c.accept;
    EXPECT_EQ(res->status, 200);
    // get_header_value returns a single value, so a repeated header would go unseen without this
    // count.
    EXPECT_EQ(res->get_header_value_count("Content-Encoding"), c.encoding.empty() ? 0u : 1u) << c.accept;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.accept;
    // EXPECT_TRUE keeps a failure from printing whole compressed files; the message gives the size
    // instead.
    EXPECT_TRUE(res->body == c.body) << c.accept << ": " << res->body.size() << " bytes";
    // Expected on the plain answer too, so that a cache does not hand one client's coding to
    // another.
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u);
    // 31536000 seconds are 365 days of 86400.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
    // If body bytes followed this answer, the client would read them as the start of the next
    // reply on the same connection, and the next GET would fail.
    auto head = client->Head(with_token(path).c_str());
    ASSERT_TRUE(head) << c.accept;
    EXPECT_EQ(head->status, 200);
  }
  // A command after the last HEAD shows that the connection is still in step.
  auto models = client->Post(with_token("/ipc/list_models").c_str(), "{}", "application/json");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
}

// Success and failure both come back as JSON: the value itself with 200, or the error text as a
// JSON string with 400 or 404.
TEST_F(ServeCarrierTest, AnswersCommandsWithTheValueOrTheErrorText) {
  auto res = client->Post(with_token("/ipc/list_models").c_str(), {{"Origin", "http://" + host()}}, "{}",
                          "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto models = util::parse_json(res->body);
  ASSERT_TRUE(models);
  ASSERT_TRUE(models->is_array());
  // Tied to the list of models: adding or removing one means changing this number.
  EXPECT_EQ(models->size(), 9u);
  EXPECT_TRUE((*models)[0].contains("label"));

  auto unknown = client->Post(with_token("/ipc/no_such_command").c_str(), "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "\"Command no_such_command not found\"");

  auto bad_json = client->Post(with_token("/ipc/list_models").c_str(), "{", "application/json");
  ASSERT_TRUE(bad_json);
  EXPECT_EQ(bad_json->status, 400);
  EXPECT_TRUE(util::parse_json(bad_json->body).value().is_string());

  // A command's own refusal comes back as 400 with its text.
  auto refused = client->Post(with_token("/ipc/list_sessions").c_str(), "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  auto text = util::parse_json(refused->body);
  ASSERT_TRUE(text && text->is_string()) << refused->body;
  EXPECT_FALSE(text->get<std::string>().empty());
}

TEST_F(ServeCarrierTest, LongAnswersGoOutBrotliCompressedOnceAndShortOnesAsTheyAre) {
  const fs::path root = dir.path() / "project";
  fs::create_directories(root);
  nlohmann::json create = {{"req", {{"name", "p"}, {"root_path", root.string()}}}};
  auto made = client->Post(with_token("/ipc/create_project").c_str(), create.dump(), "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  const std::string project = util::parse_json(made->body).value()["id"].get<std::string>();
  // Thirty sessions are there to push the list_sessions answer past 4096 bytes.
  for (int i = 0; i < 30; ++i) {
    nlohmann::json s = {{"req",
                         {{"project_id", project},
                          {"title", "会话 " + std::to_string(i)},
                          {"model", "deepseek-flash"},
                          {"thinking_enabled", true},
                          {"thinking_effort", "high"}}}};
    auto r = client->Post(with_token("/ipc/create_session").c_str(), s.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  // This command takes projectId at the top level, while the create commands wrap their fields in
  // "req" and write project_id.
  const std::string args = nlohmann::json{{"projectId", project}}.dump();
  auto plain = client->Post(with_token("/ipc/list_sessions").c_str(), {{"Accept-Encoding", "identity"}}, args,
                            "application/json");
  ASSERT_TRUE(plain);
  // Guards the test itself: with a shorter answer, the compression checks below would no longer be
  // about a long one. The ASSERT_LT further down does the same for the short answer.
  ASSERT_GT(plain->body.size(), 4096u);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  // The client decodes what it takes; the header shows how it came.
  auto packed = client->Post(with_token("/ipc/list_sessions").c_str(), {{"Accept-Encoding", "gzip, deflate, br"}},
                             args, "application/json");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->status, 200);
  EXPECT_EQ(packed->get_header_value_count("Content-Encoding"), 1u);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "br");
  // The decoded body must match the plain one byte for byte, so the list has to come out in the
  // same order both times.
  EXPECT_EQ(packed->body, plain->body);

  auto models = client->Post(with_token("/ipc/list_models").c_str(), {{"Accept-Encoding", "gzip, deflate, br"}}, "{}",
                             "application/json");
  ASSERT_TRUE(models);
  ASSERT_LT(models->body.size(), 4096u);
  EXPECT_FALSE(models->has_header("Content-Encoding"));
  EXPECT_TRUE(util::parse_json(models->body).value().is_array());
}

TEST_F(ServeCarrierTest, EventsReachEveryClientInOrder) {
  // Shared by a reader thread, which appends to seen, and the test, which searches it; both hold m
  // while the thread runs.
  struct Reader {
    std::mutex m;
    std::condition_variable cv;
    std::string seen;
  };
  auto run_reader = [&](Reader& r) {
    httplib::Client c("127.0.0.1", carrier->port());
    c.set_read_timeout(10, 0);
    // Get blocks for as long as the stream is open, which is why each reader has a thread.
    // Returning true asks for more data.
    c.Get(with_token("/events").c_str(), [&](const char* data, size_t n) {
      std::lock_guard<std::mutex> l(r.m);
      r.seen.append(data, n);
      r.cv.notify_all();
      return true;
    });
  };
  Reader a, b;
  std::thread ta([&] { run_reader(a); });
  std::thread tb([&] { run_reader(b); });
  auto wait_for = [](Reader& r, const std::string& what) {
    std::unique_lock<std::mutex> l(r.m);
    // The predicate is checked before the first wait, so text that arrived earlier is not missed.
    // Two minutes only bound a hang.
    return r.cv.wait_for(l, std::chrono::minutes(2), [&] { return r.seen.find(what) != std::string::npos; });
  };
  // Both readers must be connected before the first emit, or the test could not expect all twenty
  // events from each.
  ASSERT_TRUE(wait_for(a, ": connected"));
  ASSERT_TRUE(wait_for(b, ": connected"));
  for (int i = 0; i < 20; ++i) carrier->handle().emit("agent-event", "{\"n\":" + std::to_string(i) + "}");
  ASSERT_TRUE(wait_for(a, "{\"n\":19}"));
  ASSERT_TRUE(wait_for(b, "{\"n\":19}"));
  // Stopping comes before the joins because it ends the streams; until then both Get calls keep
  // their threads busy. After the joins seen can be read without the lock.
  carrier->stop();
  ta.join();
  tb.join();
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "event: agent-event\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
  for (Reader* r : {&a, &b}) {
    // Skips the ": connected" comment at the start. From there the text must match exactly, so a
    // lost, repeated or swapped event fails.
    auto start = r->seen.find("event:");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(r->seen.substr(start), expected);
  }
}

// The in-page folder chooser's listing: the token, home only, no way out
// through links or "..".
class ServeFoldersTest : public ::testing::Test {
 protected:
  // Builds a home with two plain folders, a hidden one and a link that leads to a folder beside
  // home. The data folder lies outside home as well.
  void SetUp() override {
    home = dir.path() / "home";
    fs::create_directories(home / "docs" / "2026");
    fs::create_directories(home / "code");
    fs::create_directories(home / ".hidden");
    fs::create_directories(dir.path() / "outside" / "secret");
    fs::create_symlink(dir.path() / "outside", home / "escape");
    auto s = core::build_app_state(dir.path() / "data");
    ASSERT_TRUE(s) << s.error();
    ServeSettings settings;
    settings.home = home;
    auto c = ServeCarrier::start(*s, std::move(settings));
    ASSERT_TRUE(c) << c.error();
    carrier = std::move(*c);
    client = std::make_unique<httplib::Client>("127.0.0.1", carrier->port());
  }
  // Asks for one folder's listing. The path is percent-encoded so that characters such as "&" stay
  // part of it, and token = false leaves the token out.
  httplib::Result folders(const std::string& path, bool token = true) {
    std::string url = "/shell/folders?path=" + httplib::detail::encode_query_param(path);
    if (token) url += "&token=" + carrier->token();
    return client->Get(url.c_str());
  }
  // Members are destroyed from the last to the first, so the client and the carrier are gone
  // before the folder they work in.
  testing::TempDir dir;
  fs::path home;
  std::unique_ptr<ServeCarrier> carrier;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ServeFoldersTest, ListsRealFoldersUnderHome) {
  auto res = folders("");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto listing = util::parse_json(res->body).value();
  // The carrier answers with resolved paths, and the temporary folder may itself be reached
  // through a link, so the expected paths are resolved too.
  const std::string canon_home = fs::canonical(home).string();
  EXPECT_EQ(listing["path"], canon_home);
  // An empty path means home, and home has no parent to offer, so the chooser cannot climb above
  // it.
  EXPECT_TRUE(listing["parent"].is_null());
  ASSERT_EQ(listing["folders"].size(), 2u) << res->body;  // no link, no hidden folder
  EXPECT_EQ(listing["folders"][0]["name"], "code");
  EXPECT_EQ(listing["folders"][1]["name"], "docs");

  auto inner = folders(canon_home + "/docs");
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->status, 200);
  auto docs = util::parse_json(inner->body).value();
  EXPECT_EQ(docs["parent"], canon_home);
  EXPECT_EQ(docs["folders"][0]["path"], canon_home + "/docs/2026");
}

TEST_F(ServeFoldersTest, RefusesOutsideHomeAndWithoutToken) {
  const std::string h = fs::canonical(home).string();
  struct Case {
    std::string path;
    bool token;
    int status;
  };
  // 404 is given only for a missing folder inside home. Outside it the answer is 403 even if the
  // folder does not exist, so the status does not tell which paths are there. "docs" is refused as
  // a relative path although home has such a folder.
  const std::vector<Case> cases = {
      {"", false, 403},
      {h + "/docs", false, 403},
      {"/", true, 403},
      {"/etc", true, 403},
      {h + "/..", true, 403},
      {h + "/docs/../../outside", true, 403},
      {h + "/escape", true, 403},
      {h + "/escape/secret", true, 403},
      {"/no/such/folder", true, 403},
      {"docs", true, 403},
      {h + "/missing", true, 404},
  };
  for (const auto& c : cases) {
    auto res = folders(c.path, c.token);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " token=" << c.token << " " << res->body;
    // A refusal must not repeat names from beyond the link, not even in its error text.
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.path;
  }
  // The page's cookie does not open the listing either.
  auto cookie = client->Get(("/shell/folders?path=" + h).c_str(), {{"Cookie", "pennorak_token=" + carrier->token()}});
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->status, 403);
}

TEST_F(ServeFoldersTest, ShellOperationsNeedTheTokenAndThePermissionSet) {
  auto bare = client->Post("/shell/process/restart", "{}", "application/json");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
  // Checks the effect as well as the status: a refused restart must not have asked the carrier to
  // end.
  EXPECT_FALSE(carrier->end_requested());

  // The token is right, so this refusal comes from the permission set. The path's two parts return
  // in the text: window and set_title give "plugin:window|set_title".
  auto refused = client->Post(("/shell/window/set_title?token=" + carrier->token()).c_str(), "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "\"plugin:window|set_title not allowed\"");

  // Dialogs and zoom are the page's own in the browser.
  auto dialog = client->Post(("/shell/dialog/message?token=" + carrier->token()).c_str(), "{}", "application/json");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->status, 400);
}

// A listener on 127.0.0.1 that shares its port out with SO_REUSEPORT, as
// another program's server may.
class SharedListener {
 public:
  // The options are set before bind, where the kernel looks at them. Another socket can join this
  // port only if it sets SO_REUSEPORT too, so a carrier that did so would share the port instead
  // of noticing it is taken.
  explicit SharedListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~SharedListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ServeCarrierPort, ADataFolderKeepsItsPortAndMovesOnlyWhenItIsTaken) {
  testing::TempDir dir;
  auto s = core::build_app_state(dir.path() / "data");
  ASSERT_TRUE(s) << s.error();
  const fs::path file = serve_port_file(dir.path() / "data");
  // Each call is one full run: the carrier is destroyed on return, which frees its port for the
  // next. A failed start is reported and gives 0, which is never a port in use.
  auto run = [&]() -> std::uint16_t {
    ServeSettings settings;
    settings.port = 1;  // ignored while a port file is named
    settings.port_file = file;
    auto c = ServeCarrier::start(*s, std::move(settings));
    if (!c) {
      ADD_FAILURE() << c.error();
      return 0;
    }
    return (*c)->port();
  };

  const std::uint16_t first = run();
  ASSERT_NE(first, 0);
  EXPECT_EQ(read_port_file(file), first);
  EXPECT_EQ(run(), first) << "the next run takes the remembered port";

  std::uint16_t moved = 0;
  {
    // Holds the remembered port for this block only. By the next run after it the first port is
    // free again, so staying on the moved one shows that the file decides.
    SharedListener other(first);
    ASSERT_TRUE(other.ok());
    moved = run();
    EXPECT_NE(moved, first) << "a taken port is not shared";
    EXPECT_EQ(read_port_file(file), moved);
  }
  EXPECT_EQ(run(), moved) << "the new port is the one remembered";

  // Whatever else the file holds, a free port is picked and written.
  for (const char* junk : {"", "0\n", "65536\n", "80x\n", "-5\n"}) {
    { std::ofstream(file, std::ios::trunc) << junk; }
    // None of these is a whole number from 1 to 65535: 65536 is one too many, and "80x" must not
    // be read as 80.
    EXPECT_EQ(read_port_file(file), std::nullopt) << junk;
    const std::uint16_t port = run();
    EXPECT_NE(port, 0) << junk;
    EXPECT_EQ(read_port_file(file), port) << junk;
  }
}

TEST(ServeCarrierRun, PrintsTheUrlAndStopsOnTheFlag) {
  testing::TempDir dir;
  auto s = core::build_app_state(dir.path() / "data");
  ASSERT_TRUE(s) << s.error();
  std::ostringstream out;
  ServeOptions opts;
  opts.out = &out;
  // The flag is shared with the running carrier. on_ready sets it as soon as the URL is known,
  // which is what lets the blocking call below return.
  opts.stop = std::make_shared<std::atomic<bool>>(false);
  std::string url;
  opts.on_ready = [&](const std::string& u) {
    url = u;
    opts.stop->store(true);
  };
  EXPECT_EQ(run_serve_carrier(*s, opts), 0);
  // The URL and a newline are all that may be printed.
  EXPECT_EQ(out.str(), url + "\n");
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));
}

}  // namespace
}  // namespace pennorak::shell
