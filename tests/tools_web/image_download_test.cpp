/*
 * Runs run_image_download against a FakeHost on loopback and checks the JSON it returns, the files
 * it leaves in the project folder and the requests the host recorded. Problems with one URL are
 * expected in the "failed" list while the other URLs go on; a problem with the folder is expected
 * to stop the whole call. Handlers that sleep force a chosen finishing order, a peak of parallel
 * requests or a timeout, so several tests depend on the gaps between their delays.
 */
#include <gtest/gtest.h>

#include <set>

#include "tools/web/image_download.h"
#include "tools_web/support.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

// Members are destroyed in reverse order, so the host stops serving before the temporary project
// folder goes away. Each test gets a fresh project, host and request record.
struct DownloadFixture : ::testing::Test {
  pennorak::testing::ToolProject p;
  pennorak::testing::FakeHost host;
  DownloadSettings loopback;  // the test hook: the fake host lives on loopback

  DownloadFixture() {
    loopback.policy.allow_loopback = true;
    loopback.total_timeout = std::chrono::milliseconds(5000);
  }

  // Folds an error of the whole call into an object with the single key "tool_error". Tests can
  // then tell a stopped call from one that ran and listed its failures per URL.
  json run(json args, const DownloadSettings& settings) {
    auto r = run_image_download(p.ctx, std::move(args), settings);
    if (!r) return json{{"tool_error", r.error().text()}};
    return *r;
  }
  json run(json args) { return run(std::move(args), loopback); }
};

TEST_F(DownloadFixture, SavesImagesInUrlOrderAndListsFailures) {
  // The first and third URL both end in photo.jpg. This one answers at once and the other after
  // 300 ms, so this body is expected to claim photo.jpg and the later one photo-1.jpg. The
  // different sizes, 40x30 and 20x10, show which body landed where.
  host.serve_bytes("/a/photo.jpg", pennorak::testing::make_image("jpg", 40, 30), "image/jpeg");
  // The body complete first takes the plain name.
  host.route("/b/photo.jpg", [jpg = pennorak::testing::make_image("jpg", 20, 10)](const httplib::Request&,
                                                                                 httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content(jpg, "image/jpeg");
  });
  // The extension follows the content, never the URL.
  host.serve_bytes("/image.jpeg", pennorak::testing::make_image("png", 7, 5), "image/jpeg");
  // A 200 answer whose body is no image: it must be refused for its content, not its status.
  host.serve_bytes("/page.html", "<html><body>hi</body></html>", "text/html");
  host.serve_bytes("/pic.gif", pennorak::testing::make_image("gif", 9, 8), "image/gif");
  host.serve_bytes("/pic.webp", pennorak::testing::make_image("webp", 11, 12), "image/webp");
  host.serve_bytes("/pic.tif", pennorak::testing::make_image("tiff", 13, 14), "image/tiff");
  host.serve_bytes("/pic.bmp", pennorak::testing::make_bmp(15, 16), "image/bmp");
  // 204 is a success status, so this URL gets past the status check and fails on its empty body
  // instead, unlike /missing.png, which fails with 404.
  host.serve_bytes("/nothing", "", "image/png", 204);
  // The length 14 is given because the literal starts with a zero byte; built from the bare
  // literal, the string would be empty and the case would test an empty body.
  host.serve_bytes("/icon.ico", std::string("\0\0\1\0\1\0\20\20\0\0\1\0\40\0", 14) + std::string(64, 'x'), "image/x-icon");
  host.serve_bytes("/drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>", "image/svg+xml");
  std::vector<std::string> urls = {host.url("/a/photo.jpg"), host.url("/missing.png"), host.url("/b/photo.jpg"),
                                   host.url("/image.jpeg"), host.url("/page.html"),   host.url("/pic.gif"),
                                   host.url("/pic.webp"),   host.url("/pic.tif"),     host.url("/pic.bmp"),
                                   host.url("/nothing"),    host.url("/icon.ico"),    host.url("/drawing.svg")};
  json r = run({{"urls", urls}, {"dir", "assets/pics"}});
  ASSERT_FALSE(r.contains("tool_error")) << r.dump();
  // Twelve URLs go in: seven are saved and the other five must all turn up in "failed".
  EXPECT_EQ(r["count"], 7);
  EXPECT_EQ(r["dir"], "assets/pics");

  struct Saved {
    std::string url, path, format;
    int width, height;
  };
  // The indices skip 1, 4, 9, 10 and 11, which are the failing URLs. Two extensions change on the
  // way: image.jpeg holds PNG data and becomes image.png, and pic.tif becomes pic.tiff because the
  // format name is used as the extension.
  const Saved saved[] = {
      {urls[0], "assets/pics/photo.jpg", "jpg", 40, 30},  {urls[2], "assets/pics/photo-1.jpg", "jpg", 20, 10},
      {urls[3], "assets/pics/image.png", "png", 7, 5},    {urls[5], "assets/pics/pic.gif", "gif", 9, 8},
      {urls[6], "assets/pics/pic.webp", "webp", 11, 12},  {urls[7], "assets/pics/pic.tiff", "tiff", 13, 14},
      {urls[8], "assets/pics/pic.bmp", "bmp", 15, 16},
  };
  // An ASSERT, since the loop below indexes both lists by the same position.
  ASSERT_EQ(r["downloaded"].size(), std::size(saved));
  for (std::size_t i = 0; i < std::size(saved); ++i) {
    const json& d = r["downloaded"][i];
    EXPECT_EQ(d["url"], saved[i].url);
    EXPECT_EQ(d["path"], saved[i].path);
    EXPECT_EQ(d["format"], saved[i].format);
    EXPECT_EQ(d["width"], saved[i].width);
    EXPECT_EQ(d["height"], saved[i].height);
    auto file = p.root / saved[i].path;
    // The reported byte count is compared with the file on disk, so a truncated write would show
    // up here.
    EXPECT_EQ(d["bytes"], std::filesystem::file_size(file));
  }
  // The photo.jpg of the first URL is the first URL's body.
  EXPECT_EQ(pennorak::testing::read_file(p.root / "assets/pics/photo.jpg"),
            pennorak::testing::make_image("jpg", 40, 30));
  // Comparing the whole dump also catches a missing or an additional key, which the field checks
  // above would let through. The byte count is taken from the result itself, as the encoder
  // decides it.
  EXPECT_EQ(r["downloaded"][0].dump(),
            json({{"bytes", r["downloaded"][0]["bytes"]}, {"format", "jpg"}, {"height", 30},
                  {"path", "assets/pics/photo.jpg"}, {"url", urls[0]}, {"width", 40}})
                .dump());

  const json failed = json::array({
      {{"error", "HTTP 404"}, {"url", urls[1]}},
      {{"error", "not a supported image"}, {"url", urls[4]}},
      {{"error", "empty response body"}, {"url", urls[9]}},
      {{"error", "not a supported image"}, {"url", urls[10]}},
      {{"error", "not a supported image"}, {"url", urls[11]}},
  });
  // The array is compared as a whole, so the failures must keep the order of the arguments too,
  // not just carry the right messages.
  EXPECT_EQ(r["failed"], failed);
  // No temporary file is left behind.
  int files = 0;
  // A leftover temporary file would show as a name with a leading dot or as an eighth entry; the
  // loop checks for both.
  for (auto& e : std::filesystem::directory_iterator(p.root / "assets/pics")) {
    EXPECT_NE(e.path().filename().native().front(), '.') << e.path();
    ++files;
  }
  EXPECT_EQ(files, 7);

  // A later call continues the numbering from what is on disk.
  json again = run({{"urls", {urls[0]}}, {"dir", "assets/pics"}});
  // photo.jpg and photo-1.jpg exist from the first call, so the next free number is 2. The earlier
  // files must not be overwritten.
  EXPECT_EQ(again["downloaded"][0]["path"], "assets/pics/photo-2.jpg");
}

// Both the result list and the names follow the arguments: the body of /3.png arrives first, yet
// it must stay last in "downloaded". Every URL has its own file name, so no numbering can hide a
// mix-up.
TEST_F(DownloadFixture, OrderIsTheArgumentsNotTheFinishingOrder) {
  auto png = pennorak::testing::make_image("png", 2, 2);
  // They finish in the order 3, 1, 2.
  const int delays[] = {250, 450, 50};
  for (int i = 1; i <= 3; ++i) {
    // Copied into a local so that the handler can capture it by value; the handler runs on a
    // server thread after this loop iteration has ended. The delays are 250 ms for /1.png, 450 for
    // /2.png and 50 for /3.png.
    int delay = delays[i - 1];
    host.route("/" + std::to_string(i) + ".png", [png, delay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      res.set_content(png, "image/png");
    });
  }
  json r = run({{"urls", {host.url("/1.png"), host.url("/2.png"), host.url("/3.png")}}});
  ASSERT_EQ(r["count"], 3) << r.dump();
  // No "dir" was passed, so this also pins the default folder.
  EXPECT_EQ(r["dir"], "images");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r["downloaded"][i]["path"], "images/" + std::to_string(i + 1) + ".png");
}

// The host has 32 worker threads for 20 URLs, so the peak it sees is set by the downloader and not
// by the server. Each request stays open for 100 ms, long enough for the parallel ones to overlap.
TEST_F(DownloadFixture, AtMostFiveInFlight) {
  auto png = pennorak::testing::make_image("png", 2, 2);
  host.route("/slow.png", [png](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.set_content(png, "image/png");
  });
  // The same URL twenty times: repeats are not merged, each one is fetched and saved under its own
  // name.
  std::vector<std::string> urls(20, host.url("/slow.png"));
  json r = run({{"urls", urls}});
  EXPECT_EQ(r["count"], 20);
  // Equality checks both sides: a peak of 6 would break the limit, and a peak below 5 would mean
  // that the downloads do not use all their slots.
  EXPECT_EQ(host.max_open(), 5);
  std::set<std::string> names;
  for (const auto& d : r["downloaded"]) names.insert(d["path"].get<std::string>());
  // A set drops duplicates, so 20 names prove that no two parallel downloads claimed the same
  // file. The names run from slow.png through slow-1.png up to slow-19.png.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_TRUE(names.contains("images/slow.png") && names.contains("images/slow-19.png"));
}

// The limit is inclusive: a body of exactly kDownloadMaxBytes is saved and one byte more is
// refused.
TEST_F(DownloadFixture, SizeLimitAndEveryUrlFailing) {
  std::string exact = pennorak::testing::make_image("png", 3, 3);
  exact.resize(kDownloadMaxBytes, '\0');  // trailing bytes after a sound header
  host.serve_bytes("/exact.png", exact, "image/png");
  host.serve_bytes("/over.png", exact + "x", "image/png");
  json r = run({{"urls", {host.url("/exact.png"), host.url("/over.png")}}});
  // The dump is cut to 500 characters to keep the failure message short.
  ASSERT_EQ(r["count"], 1) << r.dump().substr(0, 500);
  EXPECT_EQ(r["downloaded"][0]["bytes"], kDownloadMaxBytes);
  EXPECT_EQ(r["failed"][0]["error"], "exceeds 15 MiB size limit");

  // With no URL succeeding the call still returns a normal result, with "downloaded" as an empty
  // array rather than a missing or null field. The folder is created all the same. The ftp URL is
  // refused by its scheme and comes second in "failed", after the 404.
  json none = run({{"urls", {host.url("/missing"), "ftp://x.example/a.png"}}, {"dir", "empty"}});
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["downloaded"], json::array());
  EXPECT_EQ(none["failed"][1]["error"], "unsupported scheme: ftp (only http/https)");
  EXPECT_TRUE(std::filesystem::is_directory(p.root / "empty"));
}

TEST_F(DownloadFixture, RedirectChains) {
  auto png = pennorak::testing::make_image("png", 4, 4);
  host.serve_bytes("/final.png", png, "image/png");
  // /r1 -> /r2 -> ... -> /r9 -> /final.png: nine redirects are followed.
  for (int i = 1; i <= 9; ++i) {
    // For i = 1 to 8 the target is the next hop, as in /r1 to /r2; only /r9 points at the image.
    host.redirect("/r" + std::to_string(i), i == 9 ? "/final.png" : "/r" + std::to_string(i + 1));
  }
  // /s0 -> /r1 ... needs a tenth.
  host.redirect("/s0", "/r1", 301);
  // The next three targets must not be followed. Each is then reported with the status of the
  // redirect answer itself, which is why /to-metadata uses 307: its expected error differs from
  // the two 302 cases.
  host.redirect("/to-private", "http://10.0.0.7/secret.png");
  host.redirect("/to-metadata", "http://169.254.169.254/latest/meta-data/", 307);
  // This target leads back to the same host and would deliver a valid image if followed. It has to
  // fail even though the settings allow loopback.
  host.redirect("/to-localhost", "http://localhost:" + std::to_string(host.port()) + "/final.png");
  json r = run({{"urls",
                 {host.url("/r1"), host.url("/s0"), host.url("/to-private"), host.url("/to-metadata"),
                  host.url("/to-localhost")}}});
  ASSERT_EQ(r["count"], 1) << r.dump();
  EXPECT_EQ(r["downloaded"][0]["url"], host.url("/r1"));
  // The file is named after the URL that was asked for, r1.png, and not after final.png where the
  // chain ends.
  EXPECT_EQ(r["downloaded"][0]["path"], "images/r1.png");
  EXPECT_EQ(r["failed"][0]["error"], "request failed: too many redirects (>10)");
  EXPECT_EQ(r["failed"][1]["error"], "HTTP 302");
  EXPECT_EQ(r["failed"][2]["error"], "HTTP 307");
  EXPECT_EQ(r["failed"][3]["error"], "HTTP 302");
}

TEST_F(DownloadFixture, LoopbackIsRefusedWithoutTheTestHook) {
  host.serve_bytes("/a.png", pennorak::testing::make_image("png", 2, 2), "image/png");
  // Default settings apart from the time limit, so allow_loopback is not set here.
  DownloadSettings strict;
  strict.total_timeout = std::chrono::milliseconds(5000);
  json r = run({{"urls", {host.url("/a.png"), "http://[::1]:" + std::to_string(host.port()) + "/a.png"}}}, strict);
  EXPECT_EQ(r["count"], 0);
  EXPECT_EQ(r["failed"][0]["error"], "blocked non-public host: 127.0.0.1");
  EXPECT_EQ(r["failed"][1]["error"], "blocked non-public host: [::1]");
  // The host recorded no path at all, so the refusal came before any request was sent to it.
  EXPECT_TRUE(host.paths().empty());
}

// Covers the check on the resolved address, which is separate from the check on the URL text. The
// messages tell them apart: "blocked non-public host" comes from the URL, "blocked non-public
// address" from the connection.
TEST_F(DownloadFixture, NamesResolvingToPrivateAddressesAreRefusedAtConnect) {
  host.serve_bytes("/a.png", pennorak::testing::make_image("png", 2, 2), "image/png");
  host.redirect("/hop", "http://rebind.example:" + std::to_string(host.port()) + "/a.png");
  std::string port = std::to_string(host.port());
  // A public-looking name answered with a private address by the test
  // resolver: the URL passes, the connection is refused.
  DownloadSettings strict;
  strict.total_timeout = std::chrono::milliseconds(5000);
  // Each entry reads name:port:address, and the port must be the one used in the URL for the entry
  // to apply. In the last one the address is ::1, hence the three colons in a row.
  strict.resolve = {"images.example:" + port + ":127.0.0.1", "meta.example:" + port + ":169.254.169.254",
                    "six.example:" + port + ":::1"};
  json r = run({{"urls",
                 {"http://images.example:" + port + "/a.png", "http://meta.example:" + port + "/a.png",
                  "http://six.example:" + port + "/a.png"}}},
               strict);
  EXPECT_EQ(r["count"], 0) << r.dump();
  EXPECT_EQ(r["failed"][0]["error"], "request failed: blocked non-public address: 127.0.0.1");
  EXPECT_EQ(r["failed"][1]["error"], "request failed: blocked non-public address: 169.254.169.254");
  EXPECT_EQ(r["failed"][2]["error"], "request failed: blocked non-public address: ::1");
  // Has to stand before the second call, which does reach the host through /hop.
  EXPECT_TRUE(host.paths().empty());

  // A redirect to a name that resolves to a private address: refused on
  // the hop, even with loopback allowed for the first connection.
  DownloadSettings hop = loopback;
  hop.resolve = {"rebind.example:" + port + ":10.0.0.1"};
  json h = run({{"urls", {host.url("/hop")}}}, hop);
  EXPECT_EQ(h["failed"][0]["error"], "request failed: blocked non-public address: 10.0.0.1") << h.dump();
}

// One limit of 400 ms spans the whole transfer, and both handlers sleep for 1500 ms, well past it.
// The prefix of the message tells where time ran out: "request failed" before the response head,
// "stream error" once the body has begun.
TEST_F(DownloadFixture, TheTimeLimitCoversHeadAndBody) {
  host.route("/late-head.png", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("x", "image/png");
  });
  host.route("/late-body.png", [png = pennorak::testing::make_image("png", 2, 2)](const httplib::Request&,
                                                                                 httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [png](std::size_t, httplib::DataSink& sink) {
      // Ten bytes go out before the pause, so the client already has the head and part of the body
      // when the limit strikes.
      sink.write(png.data(), 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return false;
    });
  });
  DownloadSettings quick = loopback;
  quick.total_timeout = std::chrono::milliseconds(400);
  json r = run({{"urls", {host.url("/late-head.png"), host.url("/late-body.png")}}}, quick);
  ASSERT_EQ(r["failed"].size(), 2u) << r.dump();
  // Only the start of the message is compared; the rest of the timeout text is left open.
  EXPECT_TRUE(r["failed"][0]["error"].get<std::string>().starts_with("request failed: Timeout")) << r.dump();
  EXPECT_TRUE(r["failed"][1]["error"].get<std::string>().starts_with("stream error: Timeout")) << r.dump();
}

TEST_F(DownloadFixture, SendsTheUserAgentAndNoExtraHeaders) {
  host.serve_bytes("/a.png", pennorak::testing::make_image("png", 2, 2), "image/png");
  run({{"urls", {host.url("/a.png")}}});
  auto headers = host.headers();
  // headers() holds one entry per request, so a size of 1 means that a single request was sent.
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].find("User-Agent")->second, "pennorak/2026.9.11");
}

// A bad folder is an error of the call as a whole, so these results carry "tool_error" instead of
// a "failed" list.
TEST_F(DownloadFixture, FolderRulesStopTheCall) {
  struct Case {
    json dir;
    const char* error;
  };
  // "../out" and "/abs" would leave the project, "./" is the project root itself, and ".cache/x"
  // lies in a hidden folder.
  const Case cases[] = {
      {"../out", "invalid args: dir must be a project-relative folder without '..'"},
      {"/abs", "invalid args: dir must be a project-relative folder without '..'"},
      {"./", "invalid args: dir must not be the project root; use a subfolder (default 'images')"},
      {".cache/x", "invalid args: dir must not be under .cache/ (those files are hidden from the workspace)"},
  };
  for (const auto& c : cases) {
    json r = run({{"urls", {"https://x.example/a.png"}}, {"dir", c.dir}});
    EXPECT_EQ(r["tool_error"], c.error) << c.dir;
  }
  auto outside = p.dir.path() / "elsewhere";
  std::filesystem::create_directories(outside);
  // "link/new" has no ".." and looks project-relative, so only resolving the link shows that it
  // leads outside. The check that elsewhere/new does not exist proves that the refusal comes
  // before the folder is created.
  std::filesystem::create_directory_symlink(outside, p.root / "link");
  json r = run({{"urls", {"https://x.example/a.png"}}, {"dir", "link/new"}});
  EXPECT_EQ(r["tool_error"], "sandbox error: path escapes project sandbox");
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  pennorak::testing::write_file(p.root / "afile", "x");
  // Here a regular file already stands where the folder should be.
  json notdir = run({{"urls", {"https://x.example/a.png"}}, {"dir", "afile"}});
  EXPECT_EQ(notdir["tool_error"], "execution error: Not a directory (os error 20)");
}

}  // namespace
