/*
 * Checks how named local keys are created, kept on disk and used to seal data. The key folder is
 * set for the whole process, so a test sets it before asking for a key and the fixture clears it
 * at the end. A key is stored under "keys" by its name, and a seal holds only for the same key
 * name and the same joined bytes. The later tests cover processes racing to create one key and key
 * files that cannot be used.
 */
#include "core/local_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "util/uuid.h"
#include "support/read_file.h"

namespace pennorak::core {
namespace {

namespace fs = std::filesystem;

using pennorak::testing::read_file;

class LocalKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("pennorak-keys-" + util::new_uuid_v4());
    fs::create_directories(data_);
  }
  void TearDown() override {
    // Cleared before the folder is deleted, so that later tests in this process do not go on using
    // a path that is gone.
    set_local_key_folder({});
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  fs::path data_;
};

TEST_F(LocalKeyTest, AKeyIsMadeOnceInTheDataFolderAndKeptPrivate) {
  set_local_key_folder(data_);
  const std::string key = local_key("sheet-test");
  ASSERT_EQ(key.size(), kLocalKeyBytes);
  const fs::path file = data_ / "keys" / "sheet-test.key";
  EXPECT_EQ(read_file(file), key);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Read again from the file by a later start, not made anew.
  set_local_key_folder(data_ / "elsewhere");
  // Switching to another folder and back stands in for a restart: the key has to come from the
  // file, and an equal value shows that it was stored and not replaced.
  set_local_key_folder(data_);
  EXPECT_EQ(local_key("sheet-test"), key);
  EXPECT_NE(local_key("other"), key);

  const std::string seal = local_seal("sheet-test", {"ab", "c"});
  EXPECT_EQ(seal.size(), kLocalKeyBytes);
  EXPECT_TRUE(local_seal_holds("sheet-test", seal, {"a", "bc"}));  // the pieces joined
  EXPECT_FALSE(local_seal_holds("sheet-test", seal, {"abd"}));
  EXPECT_FALSE(local_seal_holds("other", seal, {"abc"}));
  std::string changed = seal;
  // Flipping one bit always gives a different byte, so the altered mark can never equal the
  // original by chance.
  changed[3] ^= 1;  // the nonce
  EXPECT_FALSE(local_seal_holds("sheet-test", changed, {"abc"}));
  changed = seal;
  changed[kLocalKeyBytes - 1] ^= 1;  // the tag
  EXPECT_FALSE(local_seal_holds("sheet-test", changed, {"abc"}));
  EXPECT_FALSE(local_seal_holds("sheet-test", seal.substr(1), {"abc"}));
  // Each mark is made afresh, and each holds.
  const std::string again = local_seal("sheet-test", {"abc"});
  EXPECT_NE(again, seal);
  EXPECT_TRUE(local_seal_holds("sheet-test", again, {"abc"}));
}

TEST_F(LocalKeyTest, ProcessesMakingTheKeyAtOnceAllKeepTheSameOne) {
  std::set<std::string> keys;
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 8; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The folder is set only in the children, after the fork, so none of them inherits a key
      // from the parent's memory and all compete for the same file.
      set_local_key_folder(data_);
      const std::string key = local_key("raced");
      // _exit skips the fixture's TearDown in the child, which would delete the folder while the
      // others still work in it.
      _exit(::write(fds[1], key.data(), key.size()) == static_cast<ssize_t>(key.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  for (auto [pid, fd] : children) {
    std::string key(kLocalKeyBytes, '\0');
    // The parent closed its write end before the next fork, so a child that fails early produces
    // end of file here instead of a read that never returns.
    EXPECT_EQ(::read(fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(read_file(data_ / "keys" / "raced.key"), *keys.begin());
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_ / "keys")) ++left;
  EXPECT_EQ(left, 1u);  // nothing written aside stays
}

TEST_F(LocalKeyTest, ADamagedOrPlantedKeyFileIsNeitherUsedNorTouched) {
  fs::create_directories(data_ / "keys");
  std::ofstream(data_ / "keys" / "short.key") << "too short";
  // The target has exactly the right length, so a size check alone would accept it. Only refusing
  // the link keeps its content from being used as the key.
  std::ofstream(data_ / "target") << std::string(kLocalKeyBytes, 'k');
  fs::create_symlink(data_ / "target", data_ / "keys" / "linked.key");
  set_local_key_folder(data_);
  for (const char* name : {"short", "linked"}) {
    SCOPED_TRACE(name);
    const std::string key = local_key(name);
    EXPECT_EQ(key.size(), kLocalKeyBytes);
    EXPECT_NE(key, std::string(kLocalKeyBytes, 'k'));
    // With an unusable file the key cannot be stored, yet it must stay the same between calls, or
    // seals made earlier in this process would stop holding.
    EXPECT_EQ(local_key(name), key);  // this process keeps its own
  }
  EXPECT_EQ(read_file(data_ / "keys" / "short.key"), "too short");
  EXPECT_EQ(read_file(data_ / "target"), std::string(kLocalKeyBytes, 'k'));
  EXPECT_TRUE(fs::is_symlink(data_ / "keys" / "linked.key"));
}

}  // namespace
}  // namespace pennorak::core
