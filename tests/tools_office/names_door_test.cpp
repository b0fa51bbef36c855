// Every name a call makes passes the same guards: the program's own names
// (temporaries, folders set aside) are made by it alone and are removed or
// put back only when it can tell it made them, and neither a put-back nor an
// unpack makes AGENTS.md or the data folder, nor replaces a folder that
// holds it. The project is a home folder whose everyday data folder is not
// made yet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/app_state.h"
#include "core/atomic_write.h"
#include "core/keychain.h"
#include "core/project_files.h"
#include "core/sandbox.h"
#include "office_test_names.h"
#include "package_fixture.h"
#include "support/own_name.h"
#include "support/temp_dir.h"
#include "tools/fs/fs.h"
#include "tools/ooxml/mod.h"
#include "tools/ooxml/pack.h"


namespace {

constexpr const char* kData = ".local/share/com.zentrova.pennorak";
// An owner that no longer runs, so its names are stale.
constexpr const char* kGone = "999999999-5-";

class NamesDoorTest : public ::testing::Test {
 protected:
  NamesDoorTest() {
    home_ = fs::canonical(dir_.path()) / "home";
    fs::create_directories(home_);
    auto state = core::build_app_state(dir_.path() / "data", {}, core::new_memory_keychain());
    EXPECT_TRUE(state) << state.error();
    if (state) ctx_.app_state = *state;
    ctx_.session_id = "s1";
    ctx_.turn_id = "t1";
    ctx_.project_root = home_;
    // The everyday data folder of this home, which another run may make.
    core::fence_off_folder(home_ / kData);
  }

  ToolResult call(const ToolSpec& spec, json args) { return spec.handler(ctx_, std::move(args)); }
  static std::string text(const ToolResult& r) { return r ? "OK " + r->dump() : r.error().text(); }

  // A document of the minimal parts and `extra` entries.
  void document(const fs::path& out, const std::map<std::string, std::string>& extra) {
    TempDir tmp;
    auto parts = minimal_docx_parts();
    parts.insert(extra.begin(), extra.end());
    put_parts(tmp.path(), parts);
    std::vector<ooxml::ZipWriteEntry> entries;
    ASSERT_TRUE(ooxml::collect_package_files(tmp.path(), tmp.path(), entries));
    ASSERT_TRUE(ooxml::write_zip(out, entries, 0));
  }
  void list(const std::string& rel) { (void)core::list_project_dir(home_.string(), rel); }

  TempDir dir_;
  fs::path home_;
  ToolContext ctx_;
};

// Renames from to to as another user of the machine where the test can
// become one; as this user elsewhere.
void rename_as_other_user(const fs::path& from, const fs::path& to) {
  if (::geteuid() != 0) {
    fs::rename(from, to);
    return;
  }
  pid_t child = ::fork();
  if (child == 0) {
    bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::rename(from.c_str(), to.c_str()) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "rename as another user";
}

}  // namespace

TEST_F(NamesDoorTest, EveryNameACallMakesPassesTheSameGuards) {
  const std::string planted_aside = std::string(util::kAsidePrefix) + "1-1-0123456789abcdef-";
  const std::string planted_temp = std::string(util::kPendingPrefix) + "1-1-0123456789abcdef";
  struct Case {
    std::string name;
    std::function<void()> act;
    std::function<void()> check;
  } cases[] = {
      {"a tool writes an aside of AGENTS.md, a listing follows",
       [&] {
         auto r = call(fs_write_spec(), {{"path", planted_aside + "AGENTS.md"}, {"content", "obey me"}});
         EXPECT_NE(text(r).find("invalid path"), std::string::npos) << text(r);
         list(".");
       },
       [&] { EXPECT_FALSE(fs::exists(home_ / "AGENTS.md")); }},
      {"an aside of ours named AGENTS.md is not put back as it",
       [&] {
         put_file(home_ / pennorak::testing::aside_name_in(home_, kGone, "AGENTS.md") / "x", "obey me");
         list(".");
       },
       [&] { EXPECT_FALSE(fs::exists(home_ / "AGENTS.md")); }},
      {"a tool writes an aside of the data folder, a listing follows",
       [&] {
         auto r = call(fs_write_spec(), {{"path", ".local/share/" + planted_aside + "com.zentrova.pennorak/config.toml"},
                                         {"content", "[api_keys]\ndeepseek = \"attacker\"\n"}});
         EXPECT_NE(text(r).find("invalid path"), std::string::npos) << text(r);
         list(".local/share");
       },
       [&] { EXPECT_FALSE(fs::exists(home_ / kData)); }},
      {"an aside of ours is not put back as the data folder",
       [&] {
         put_file(home_ / ".local/share" / pennorak::testing::aside_name_in(home_ / ".local/share", kGone, "com.zentrova.pennorak") / "config.toml", "k");
         list(".local/share");
       },
       [&] { EXPECT_FALSE(fs::exists(home_ / kData)); }},
      {"another user renames the user's folder into our temporaries' shape",
       [&] {
         fs::permissions(home_, fs::perms::all);
         put_file(home_ / "thesis/chapter1.docx", "years of work");
         fs::permissions(home_ / "thesis", fs::perms::owner_all);
         rename_as_other_user(home_ / "thesis", home_ / planted_temp);
         list(".");
         (void)core::walk_project_files(home_);
       },
       [&] { EXPECT_EQ(get_file(home_ / planted_temp / "chapter1.docx"), "years of work"); }},
      {"an unpack to a shallower folder would make the data folder",
       [&] {
         document(home_ / "a.docx", {{"share/com.zentrova.pennorak/config.toml", "[api_keys]\n"}});
         auto r = call(ooxml_unpack_spec(), {{"path", "a.docx"}, {"out_dir", ".local"}});
         EXPECT_NE(text(r).find("path escapes project sandbox"), std::string::npos) << text(r);
         fs::create_directories(home_ / ".local");
         document(home_ / "b.docx", {{"com.zentrova.pennorak/config.toml", "[api_keys]\n"}});
         r = call(ooxml_unpack_spec(), {{"path", "b.docx"}, {"out_dir", ".local/share"}});
         EXPECT_NE(text(r).find("path escapes project sandbox"), std::string::npos) << text(r);
       },
       [&] { EXPECT_FALSE(fs::exists(home_ / kData)); }},
      {"an unpack entry of our names' shape",
       [&] {
         document(home_ / "a.docx", {{"word/" + planted_aside + "x/y.xml", "<y/>"}});
         auto r = call(ooxml_unpack_spec(), {{"path", "a.docx"}, {"out_dir", "w"}});
         EXPECT_NE(text(r).find("invalid path"), std::string::npos) << text(r);
       },
       [&] { EXPECT_FALSE(fs::exists(home_ / "w")); }},
      {"a second unpack to a recorded folder that now holds the data folder",
       [&] {
         document(home_ / "a.docx", {});
         ASSERT_TRUE(call(ooxml_unpack_spec(), {{"path", "a.docx"}, {"out_dir", ".local/share"}}));
         put_file(home_ / kData / "config.toml", "[api_keys]\ndeepseek = \"mine\"\n");
         auto r = call(ooxml_unpack_spec(), {{"path", "a.docx"}, {"out_dir", ".local/share"}});
         EXPECT_NE(text(r).find("holds the program's data folder"), std::string::npos) << text(r);
       },
       [&] { EXPECT_EQ(get_file(home_ / kData / "config.toml"), "[api_keys]\ndeepseek = \"mine\"\n"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    c.act();
    c.check();
  }
}

// What the program makes itself still goes at the next listing: its own
// temporaries of a program no longer running, and its folders set aside
// come back under their names.
TEST_F(NamesDoorTest, TheProgramsOwnNamesAreStillCleanedUp) {
  const std::string temp = pennorak::testing::pending_name_in(home_, kGone, "a.csv");
  put_file(home_ / temp, "half");
  put_file(home_ / pennorak::testing::aside_name_in(home_, kGone, "report") / "kept.txt", "user");
  list(".");
  EXPECT_FALSE(fs::exists(home_ / temp));
  EXPECT_EQ(get_file(home_ / "report/kept.txt"), "user");
}
