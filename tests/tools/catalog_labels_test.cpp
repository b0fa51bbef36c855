#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "support/page_source.h"
#include "tools/catalog.h"

using namespace pennorak;

namespace {

// The page keeps its own copy of the labels; it must say what the entries say.
TEST(ToolCatalog, PageLabelsMatchTheEntries) {
  std::string source = pennorak::testing::page_source("lib/toolLabels.ts");
  std::map<std::string, std::string> page;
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
