// The asset allow-list and the opener's URL filter: what the page may load
// or hand to the system.
#include "shell/window_asset_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "shell/app_config.h"
#include "shell/window_carrier.h"
#include "support/temp_dir.h"

namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;

// Checks which paths and URLs the window may use. The fixture builds a project folder with a
// neighbour, an outside file and links in a temporary directory; a test grants folders with allow
// and then asks resolve, which gives the canonical path or nothing. The remaining tests cover
// asset URLs, the filter for external URLs and the permission table.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "proj";
    fs::create_directories(root / "sub");
    // Shares its first letters with "proj", so comparing paths as plain text would wrongly place
    // its files inside the granted folder.
    fs::create_directories(dir.path() / "projector");
    std::ofstream(root / "sub" / "a.txt") << "a";
    std::ofstream(dir.path() / "projector" / "b.txt") << "b";
    std::ofstream(dir.path() / "secret.txt") << "s";
    // The link lies inside the project but its target does not, so a check of the written path
    // alone would let it through.
    fs::create_symlink(dir.path() / "secret.txt", root / "link.txt");
    fs::create_directory_symlink(root, dir.path() / "alias");
  }
  testing::TempDir dir;
  fs::path root;
  AssetScope scope;
};

TEST_F(AssetScopeTest, GrantsFilesBelowTheFolderOnly) {
  scope.allow(root);
  EXPECT_EQ(scope.resolve(root / "sub" / "a.txt"), fs::canonical(root / "sub" / "a.txt"));
  EXPECT_EQ(scope.resolve(root / "sub" / ".." / "sub" / "a.txt"), fs::canonical(root / "sub" / "a.txt"));
  struct Case {
    fs::path path;
    const char* why;
  } refused[] = {
      {root / "link.txt", "a link leading out of the folder"},
      {root / ".." / "secret.txt", "a dot-dot walk out"},
      {dir.path() / "projector" / "b.txt", "a sibling sharing the name's prefix"},
      {root / "sub", "a folder"},
      {root / "missing.txt", "a missing file"},
      {fs::path("proj/sub/a.txt"), "a relative path"},
  };
  for (const auto& c : refused) EXPECT_EQ(scope.resolve(c.path), std::nullopt) << c.why;
}

TEST_F(AssetScopeTest, LinkedFolderIsGrantedThroughItsTarget) {
  scope.allow(dir.path() / "alias");
  EXPECT_EQ(scope.folders().size(), 2u);  // as given and canonical
  EXPECT_TRUE(scope.resolve(dir.path() / "alias" / "sub" / "a.txt"));
  // Only the alias was granted, yet the real path works too, because the canonical form was added
  // with it.
  EXPECT_TRUE(scope.resolve(root / "sub" / "a.txt"));
}

TEST_F(AssetScopeTest, NothingGrantedRefusesEverything) {
  EXPECT_EQ(scope.resolve(root / "sub" / "a.txt"), std::nullopt);
  // A missing folder: its written form is kept, but "missing/.." is not
  // taken to mean the parent.
  scope.allow(dir.path() / "missing" / "..");
  scope.allow(fs::path("relative/missing"));
  EXPECT_EQ(scope.resolve(dir.path() / "secret.txt"), std::nullopt);
}

TEST(AssetUrl, RoundTripsThroughPercentEncoding) {
  fs::path p = "/home/u/项目 #1/a%b.txt";
  std::string url = project_asset_url(p);
  // Each UTF-8 byte outside the plain set is escaped, so 项 becomes %E9%A1%B9. An unescaped # would
  // start a fragment and cut the path, and % itself becomes %25.
  EXPECT_EQ(url, "pennorak://app/__asset/home/u/%E9%A1%B9%E7%9B%AE%20%231/a%25b.txt");
  EXPECT_EQ(percent_decode(url.substr(std::string("pennorak://app/__asset").size())), p.string());
  // A decoded zero byte would end the path early in C calls, so the whole text is refused.
  EXPECT_EQ(percent_decode("/a%00b"), std::nullopt);
  EXPECT_EQ(percent_decode("/a%2"), std::nullopt);
  EXPECT_EQ(percent_decode("/a%zz"), std::nullopt);
}

TEST(AppConfig, OpenerAndPermissions) {
  // Schemes match in any letter case.
  for (const char* url : {"http://x.org/", "https://x.org/a", "HTTPS://X.ORG", "mailto:a@b.c", "tel:+861234"})
    EXPECT_TRUE(url_may_open_externally(url)) << url;
  // The whole scheme must match: "httpx" begins with "http" and is still refused.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "pennorak://app/", "ftp://x", "httpx://y", ""})
    EXPECT_FALSE(url_may_open_externally(url)) << url;
  EXPECT_TRUE(operation_allowed("webview", "set_webview_zoom"));
  EXPECT_TRUE(operation_allowed("process", "restart"));
  EXPECT_FALSE(operation_allowed("window", "set_title"));
  EXPECT_FALSE(operation_allowed("core", "set_title"));
  const auto& c = app_config();
  EXPECT_EQ(c.window.min_width, 960);
  EXPECT_EQ(c.window.min_height, 640);
  EXPECT_EQ(c.identifier, "com.zentrova.pennorak");
}

}  // namespace
}  // namespace pennorak::shell
