#pragma once
// A test with its own project folder and a tool context rooted in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_write.h"
#include "support/temp_dir.h"
#include "tools/context.h"

namespace pennorak::testing {

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::canonical(project.path());
    ctx.project_root = root;
  }
  void put(const std::filesystem::path& rel, std::string_view text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  // Temporary files a write left behind anywhere in the project.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      auto name = e.path().filename().string();
      if (name.ends_with(".part") || name.ends_with(".staging") || util::is_reserved_name(name)) found.push_back(name);
    }
    return found;
  }

  TempDir project;
  std::filesystem::path root;
  tools::ToolContext ctx;
};

}  // namespace pennorak::testing
