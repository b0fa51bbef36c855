/*
 * Checks building the application state on a data folder, finding that folder from the
 * environment, and two effects of a start beyond it: projects cannot reach the everyday data
 * folder, and what ended runs left in the temporary folder is removed. The AppStateTest cases work
 * on real files under a folder with a fresh name. Environment variables belong to the whole
 * process, so the tests that set them hold guards that put the old values back.
 */
#include "core/app_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/data_dir.h"
#include "core/sandbox.h"
#include "core/store/projects.h"
#include "support/own_name.h"
#include "util/own_names.h"
#include "util/temp_dir.h"
#include "util/uuid.h"

namespace pennorak::tools {
struct ToolRegistry {
  int marker = 0;
};
}  // namespace pennorak::tools

namespace pennorak::core {
namespace {

namespace fs = std::filesystem;

class AppStateTest : public ::testing::Test {
 protected:
  // Only names the folder and does not create it, so a test can start from a path that is missing.
  void SetUp() override { root_ = fs::temp_directory_path() / ("pennorak-state-" + util::new_uuid_v4()); }
  void TearDown() override {
    std::error_code ec;
    // With an error code the removal does not throw, whether or not the test made the folder.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(AppStateTest, BuildsOnAMissingFolderAndReopens) {
  auto dir = root_ / "a" / "b";
  int built = 0;
  auto state = build_app_state(dir, [&] {
    ++built;
    return std::make_shared<const tools::ToolRegistry>(tools::ToolRegistry{7});
  });
  ASSERT_TRUE(state.has_value()) << state.error();
  auto& s = **state;
  // Built on first use only: commands without tools never load them.
  EXPECT_EQ(built, 0);
  EXPECT_EQ(s.tool_registry()->marker, 7);
  EXPECT_EQ(s.tool_registry()->marker, 7);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(s.data_dir, dir);
  EXPECT_EQ(s.secrets.config_path, dir / "config.toml");
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
  EXPECT_TRUE(fs::exists(dir / "pennorak.db"));
  EXPECT_TRUE(s.task_slots->slots().lock().value()->empty());
  EXPECT_TRUE(s.file_locks->entries().lock().value()->empty());
  EXPECT_FALSE(s.session_tasks->is_session_busy("any"));
  {
    // The block ends the database guard before the state that owns the store is reset.
    auto db = s.store->lock().value();
    ASSERT_TRUE(upsert_project(*db, "P", "/p").has_value());
  }
  // Drops the state so that the second build opens the same folder anew; the project found there
  // must then come from disk. The reference s is dangling from here on.
  state->reset();

  auto again = build_app_state(dir);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Without a builder the registry is null, so a caller has to check it before use.
  EXPECT_EQ((*again)->tool_registry(), nullptr);
  auto db = (*again)->store->lock().value();
  EXPECT_EQ(list_visible_projects(*db).value().size(), 1u);
}

TEST_F(AppStateTest, FolderThatIsAFileFails) {
  fs::create_directories(root_);
  std::ofstream(root_ / "taken") << "x";
  bool built = false;
  // A folder cannot be made where a regular file stands; the build reports this as an error and
  // never calls the builder.
  auto state = build_app_state(root_ / "taken", [&] {
    built = true;
    return std::shared_ptr<const tools::ToolRegistry>();
  });
  ASSERT_FALSE(state.has_value());
  EXPECT_FALSE(state.error().empty());
  EXPECT_FALSE(built);
}

// Saves a variable when made and restores it when destroyed. The value is copied, as setenv may
// invalidate what getenv returned, and the optional keeps "was not set" apart from "was set to
// empty". The name is kept as a pointer and must outlive the guard, as a literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, XdgDataHomeThenHome) {
  EnvGuard xdg("XDG_DATA_HOME");
  EnvGuard home("HOME");
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(resolve_app_data_dir(), fs::path("/data/x/com.zentrova.pennorak"));
  // A relative value counts as not set, so the result is the same as after the unsetenv below: the
  // folder under HOME.
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(resolve_app_data_dir(), fs::path("/home/someone/.local/share/com.zentrova.pennorak"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(resolve_app_data_dir(), fs::path("/home/someone/.local/share/com.zentrova.pennorak"));
}

// A run beside the window with its own data folder still keeps the
// everyday one out of a project that holds it (the home folder).
TEST_F(AppStateTest, TheEverydayDataFolderIsFencedWhileAnotherIsInUse) {
  EnvGuard xdg("XDG_DATA_HOME");
  EnvGuard home("HOME");
  const fs::path h = root_ / "home";
  const fs::path everyday = h / ".local/share/com.zentrova.pennorak";
  fs::create_directories(everyday);
  std::ofstream(everyday / "config.toml") << "[api_keys]\n";
  setenv("HOME", h.c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ / "elsewhere").c_str(), 1);
  EXPECT_EQ(default_app_data_dirs().front(), everyday);
  auto state = build_app_state(*resolve_app_data_dir(), [] { return nullptr; });
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ((*state)->data_dir, root_ / "elsewhere/com.zentrova.pennorak");

  // The project is the home folder itself, so both paths lie inside it and their refusal comes
  // from the fence, not from leaving the project.
  const auto project = fs::canonical(h);
  for (const char* p : {".local/share/com.zentrova.pennorak/config.toml", ".local/share/com.zentrova.pennorak"}) {
    SCOPED_TRACE(p);
    auto read = resolve_read_path(project, p);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), "path escapes project sandbox");
  }
  EXPECT_FALSE(resolve_write_path(project, ".local/share/com.zentrova.pennorak/keys/k").has_value());

  // One not made yet cannot be made, with a planted config, by a project.
  const fs::path bare = root_ / "bare";
  // Only the parent exists here, so the refusal cannot depend on finding the data folder on disk.
  fs::create_directories(bare / ".local/share");
  setenv("HOME", bare.c_str(), 1);
  ASSERT_TRUE(build_app_state(*resolve_app_data_dir(), [] { return nullptr; }).has_value());
  auto planted = resolve_write_path(fs::canonical(bare), ".local/share/com.zentrova.pennorak/config.toml");
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().text(), "path escapes project sandbox");
}

// The start's sweep of what a killed run left in the temporary folder
// runs beside the call, and is done once the state is gone; a running
// process's own temporaries stay.
TEST_F(AppStateTest, AGoneRunsTemporariesAreRemovedByTheStatesEnd) {
  EnvGuard tmpdir("TMPDIR");
  const fs::path temp = root_ / "tmp";
  fs::create_directories(temp);
  // Points the temporary folder at a private one, so the sweep in this test works on the test's
  // own entries.
  setenv("TMPDIR", temp.c_str(), 1);
  const fs::path data = root_ / "data";
  // The names are keyed with the data folder's key, which the first start makes.
  ASSERT_TRUE(build_app_state(data).has_value());
  const std::string left = util::temp_name(pennorak::testing::folder_of(temp), util::TempKind::Read, "999999999-5-").value();
  // Filled two levels deep, so the sweep has to remove a whole tree and not just an empty folder.
  fs::create_directories(temp / left / "inner");
  std::ofstream(temp / left / "inner" / "page.txt") << "x";
  // Same folder and same kind as the leftover, but made by this running process, which is why it
  // has to stay.
  auto mine = util::TempDir::create(temp, util::TempKind::Read);
  ASSERT_TRUE(mine);

  auto state = build_app_state(data);
  ASSERT_TRUE(state.has_value()) << state.error();
  // The sweep may still be running until this returns, so looking at the folder any earlier would
  // be a race.
  state->reset();
  EXPECT_FALSE(fs::exists(temp / left));
  EXPECT_TRUE(fs::exists(mine->path()));
}

}  // namespace
}  // namespace pennorak::core
