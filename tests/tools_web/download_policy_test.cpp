/*
 * Checks the rules applied around an image download: which addresses and URLs may be contacted,
 * when a redirect is followed, how the urls argument is validated, and where and under what name a
 * file may be stored. The tests call the policy functions directly with literal addresses, URLs
 * and folders, so no download is made. Most are tables of input and expected answer, with the
 * exact refusal text compared; the folder and file name tests work on a temporary project.
 */
#include <gtest/gtest.h>

#include "tools/web/image_download.h"
#include "tools/web/image_download_policy.h"
#include "tools_web/support.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

TEST(DownloadPolicy, NonPublicAddresses) {
  const char* refused[] = {
      "127.0.0.1", "127.255.255.254", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.169.254",
      "0.0.0.0", "0.1.2.3", "255.255.255.255", "100.64.0.1", "100.127.255.255", "192.0.0.8", "198.18.0.1",
      "198.19.255.255", "224.0.0.1", "239.255.255.250", "240.0.0.1",
      "::", "::1", "fc00::1", "fd12::1", "fe80::1", "febf::1", "fec0::1", "ff02::1", "::ffff:127.0.0.1",
      "::ffff:10.0.0.1", "::ffff:169.254.169.254", "::127.0.0.1", "::8.8.8.8", "64:ff9b::a9fe:a9fe",
      "64:ff9b:1::1", "2002:7f00:1::1", "2002::1"};
  for (const char* text : refused) {
    auto ip = parse_ip_literal(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_TRUE(is_non_public_ip(*ip)) << text;
  }
  const char* allowed[] = {"8.8.8.8",        "172.32.0.1",    "172.15.255.255", "100.128.0.1", "192.0.1.1",
                           "198.20.0.1",     "223.255.255.255", "1.1.1.1",      "2606:4700::1111",
                           "::ffff:8.8.8.8", "2001:db8::1"};
  for (const char* text : allowed) {
    auto ip = parse_ip_literal(text);
    // Fatal, because the next line dereferences the parsed address.
    ASSERT_TRUE(ip) << text;
    EXPECT_FALSE(is_non_public_ip(*ip)) << text;
  }
  // The test hook lets loopback through, and nothing else.
  DownloadPolicy loopback{.allow_loopback = true};
  EXPECT_FALSE(is_non_public_ip(*parse_ip_literal("127.0.0.1"), loopback));
  EXPECT_FALSE(is_non_public_ip(*parse_ip_literal("::1"), loopback));
  EXPECT_TRUE(is_non_public_ip(*parse_ip_literal("10.0.0.1"), loopback));
  // The unspecified address is not loopback, so the hook leaves it refused.
  EXPECT_TRUE(is_non_public_ip(*parse_ip_literal("::"), loopback));
}

TEST(DownloadPolicy, UrlChecks) {
  struct Case {
    const char* url;
    const char* refusal;  // null: allowed
  };
  const Case cases[] = {
      {"https://example.com/a.png", nullptr},
      {"HTTP://Example.com/a.png", nullptr},
      {"http://8.8.8.8/x", nullptr},
      {"http://172.32.0.1/x", nullptr},
      {"http://localhost.example/x", nullptr},
      {"http://local/x", nullptr},
      {"http://[2606:4700::1111]/x", nullptr},
      {"ftp://example.com/a.png", "unsupported scheme: ftp (only http/https)"},
      {"file:///etc/passwd", "unsupported scheme: file (only http/https)"},
      {"http://127.0.0.1:8080/a.png", "blocked non-public host: 127.0.0.1"},
      {"http://169.254.169.254/latest/meta-data", "blocked non-public host: 169.254.169.254"},
      {"http://0.0.0.0/", "blocked non-public host: 0.0.0.0"},
      {"http://255.255.255.255/", "blocked non-public host: 255.255.255.255"},
      // Numeric spellings are read as the address the connection would use.
      {"http://2130706433/", "blocked non-public host: 127.0.0.1"},
      {"http://0x7f.1/", "blocked non-public host: 127.0.0.1"},
      {"http://0177.0.0.1/", "blocked non-public host: 127.0.0.1"},
      {"http://127.1/", "blocked non-public host: 127.0.0.1"},
      {"http://0xa9.0xfe.0xa9.0xfe/", "blocked non-public host: 169.254.169.254"},
      {"http://[::1]/", "blocked non-public host: [::1]"},
      {"http://[0:0::1]/", "blocked non-public host: [::1]"},
      {"http://[::ffff:127.0.0.1]/", "blocked non-public host: [::ffff:127.0.0.1]"},
      {"http://[fd12::1]/", "blocked non-public host: [fd12::1]"},
      {"http://[fe80::1]/", "blocked non-public host: [fe80::1]"},
      {"http://LocalHost./", "blocked non-public host: localhost."},
      {"http://printer.local/", "blocked non-public host: printer.local"},
      {"http://a.b.localhost/", "blocked non-public host: a.b.localhost"},
  };
  for (const auto& c : cases) {
    auto r = check_public_image_url(c.url);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.refusal) << c.url;
    } else {
      EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error());
    }
  }
  // Text that does not parse as a URL fails earlier, with its own message; only the prefix is
  // compared, as the rest is the parser's reason.
  auto bad = check_public_image_url("not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid URL: ")) << bad.error();
}

TEST(DownloadPolicy, RedirectDecisions) {
  using Action = util::RedirectDecision::Action;
  // The second argument counts redirects: 9 is still followed and 10 is the first to fail,
  // although the target itself is allowed.
  EXPECT_EQ(download_redirect_policy("https://example.com/b.png", 1).action, Action::Follow);
  EXPECT_EQ(download_redirect_policy("https://example.com/b.png", 9).action, Action::Follow);
  auto tenth = download_redirect_policy("https://example.com/b.png", 10);
  EXPECT_EQ(tenth.action, Action::Fail);
  EXPECT_EQ(tenth.error, "too many redirects (>10)");
  // A forbidden target gives Stop, not Fail, even on the first redirect, so a caller can tell a
  // refused address or scheme from too long a chain.
  EXPECT_EQ(download_redirect_policy("http://10.0.0.1/", 1).action, Action::Stop);
  EXPECT_EQ(download_redirect_policy("gopher://example.com/", 1).action, Action::Stop);
}

TEST(DownloadPolicy, UrlArguments) {
  struct Case {
    json args;
    const char* error;
  };
  // One more than the limit of 20; the same array loses an element further down to test the limit
  // itself.
  json twenty_one = json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back("https://example.com/" + std::to_string(i));
  const Case cases[] = {
      {json::object(), "invalid args: urls required (array of strings)"},
      {json{{"urls", "https://example.com/a.png"}}, "invalid args: urls required (array of strings)"},
      {json{{"urls", json::array()}}, "invalid args: urls must not be empty"},
      {json{{"urls", twenty_one}}, "invalid args: urls must contain at most 20 items"},
      // The blank first element decides before the number after it.
      {json{{"urls", {"  ", 5}}}, "invalid args: url must not be empty"},
      {json{{"urls", {"https://a.example/x", 5}}}, "invalid args: each url must be a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_download_urls(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Removing one element leaves exactly 20, which is accepted.
  twenty_one.erase(twenty_one.begin());
  EXPECT_EQ(parse_download_urls(json{{"urls", twenty_one}})->size(), 20u);
  // Surrounding spaces, tabs and newlines are trimmed from a url, which is also why a blank one
  // counts as empty above.
  EXPECT_EQ(*parse_download_urls(json{{"urls", {" \thttp://x.example/a.png\n"}}}),
            std::vector<std::string>{"http://x.example/a.png"});
}

TEST(DownloadPolicy, FolderThroughALinkOutsideTheProjectIsRefused) {
  pennorak::testing::ToolProject p;
  auto outside = p.dir.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, p.root / "pics");
  // Neither new nor deeper exists, so the nearest existing ancestor is the link pics, and that
  // resolves outside the root. Checking only whether the full path exists would miss it, and
  // creating the folders would then write through the link.
  auto r = check_existing_ancestor_in_root(p.root, p.root / "pics" / "new" / "deeper");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sandbox error: path escapes project sandbox");
  // A folder that does not exist yet is fine as long as its nearest existing ancestor lies inside
  // the project.
  EXPECT_TRUE(check_existing_ancestor_in_root(p.root, p.root / "images" / "a"));
}

TEST(DownloadFileNames, Stems) {
  struct Case {
    const char* url;
    const char* stem;
  };
  const std::string hundred(100, 'a');
  // The stem comes from the last path segment, without query, fragment and final extension. Other
  // dots and characters such as % become underscores, and underscores or dashes at the ends are
  // dropped. So my%20photo.final.webp gives my_20photo_final, while %%%.png is left with nothing
  // and falls back to image.
  const Case cases[] = {
      {"https://x.example/photos/cat.jpg?size=2#top", "cat"},
      {"https://x.example/dir/", "image"},
      {"https://x.example", "image"},
      {"https://x.example/%%%.png", "image"},
      {"https://x.example/my%20photo.final.webp", "my_20photo_final"},
      {"https://x.example/.hidden", "hidden"},
      {"https://x.example/_a-b_.png", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_stem(c.url), c.stem) << c.url;
  // A stem is cut at 64 characters.
  EXPECT_EQ(download_file_stem("https://x.example/" + hundred + ".png"), std::string(64, 'a'));
  // Percent escapes are not decoded; only the % sign is replaced, so the stem stays ASCII.
  EXPECT_EQ(download_file_stem("https://x.example/f%C3%A9te.png"), "f_C3_A9te");
}

TEST(DownloadFileNames, UniqueInTheFolderAndTheCall) {
  pennorak::testing::ToolProject p;
  pennorak::testing::write_file(p.root / "images" / "photo.jpg", "x");
  // Carries the names given out so far from one allocation to the next, since a reserved name has
  // no file on disk yet.
  ReservedNames reserved;
  // photo.jpg is on disk, so the first suffix is used. The second call finds no photo-1.jpg in the
  // folder, only its reservation, and moves on to photo-2.jpg. With png the full name is free, so
  // it gets no suffix.
  EXPECT_EQ(*allocate_download_filename(reserved, p.root / "images", "photo", "jpg"), "photo-1.jpg");
  EXPECT_EQ(*allocate_download_filename(reserved, p.root / "images", "photo", "jpg"), "photo-2.jpg");
  EXPECT_EQ(*allocate_download_filename(reserved, p.root / "images", "photo", "png"), "photo.png");
}

}  // namespace
