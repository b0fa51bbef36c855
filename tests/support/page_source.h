#pragma once
// The text of one of the page's source files (ui/src/...), for the tests
// that hold the page's copies of backend tables to the backend's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pennorak::testing {

inline std::string page_source(const std::string& relative) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "../../ui/src" / relative;
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pennorak::testing
