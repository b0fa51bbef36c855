#pragma once
// A project folder with the real print view behind its tool context,
// through the same handle `pennorak tool` uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "shell/invoke_carrier.h"
#include "support/temp_dir.h"
#include "tools/context.h"

namespace pennorak::testing {

class PrintProject : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::canonical(project.path());
    ctx.project_root = root;
    ctx.app = &handle;
  }
  void put(const std::filesystem::path& rel, std::string_view text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }

  TempDir project;
  std::filesystem::path root;
  std::ostringstream events;
  shell::EventLinesHandle handle{events};
  tools::ToolContext ctx;
};

}  // namespace pennorak::testing
