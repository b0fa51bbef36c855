#pragma once
// A project folder and the tool context of a turn in it, with a store
// that keeps the record of the folders an unpack filled.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/app_state.h"
#include "core/keychain.h"
#include "support/temp_dir.h"
#include "support/work_pool.h"
#include "tools/context.h"

namespace pennorak::testing {

class ToolProjectTest : public ::testing::Test {
 protected:
  ToolProjectTest() {
    root_ = std::filesystem::canonical(dir_.path()) / "project";
    std::filesystem::create_directories(root_);
    ctx_.session_id = "s1";
    ctx_.turn_id = "t1";
    ctx_.project_root = root_;
    ctx_.work_pool = pool_.pool;
    auto state = core::build_app_state(dir_.path() / "data", {}, core::new_memory_keychain());
    EXPECT_TRUE(state) << state.error();
    if (state) ctx_.app_state = *state;
  }

  TempDir dir_;
  std::filesystem::path root_;
  TestWorkPool pool_;
  tools::ToolContext ctx_;
};

}  // namespace pennorak::testing
