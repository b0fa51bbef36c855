#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tools/catalog.h"

using namespace pennorak;

namespace {

// The page keeps its own copy of the labels; it must say what the entries say.
TEST(ToolCatalog, PageLabelsMatchTheEntries) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "../../ui/src/lib/toolLabels.ts";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, std::string> page;
  std::string source = text.str();
  std::regex line(R"re(\n\s+(\w+): '([^']*)',)re");
  for (std::sregex_iterator it(source.begin(), source.end(), line), end; it != end; ++it)
    page[(*it)[1]] = (*it)[2];

  auto registry = tools::build_tool_registry();
  ASSERT_EQ(page.size(), registry->specs.size());
  for (const auto& spec : registry->specs) {
    EXPECT_FALSE(spec.label.empty()) << spec.name;
    EXPECT_EQ(page[std::string(spec.name)], spec.label) << spec.name;
  }
}

}  // namespace
