// The program's copy of the catalogue (generated at build time) carries
// every entry as the catalogue gives it, in its order.
#include <gtest/gtest.h>

#include <string>

#include "shell/tools_loader_table.h"
#include "tools/catalog.h"

namespace pennorak::shell {
namespace {

// Compares the generated table with the registry built at run time, row by row and field by field.
// Rows are matched by index, so a changed order fails just as a changed text does.
TEST(ToolTable, CarriesEveryCatalogueEntryInOrder) {
  auto registry = tools::build_tool_registry();
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(kToolTableSize, registry->specs.size());
  for (std::size_t i = 0; i < kToolTableSize; ++i) {
    const ToolTableRow& row = kToolTable[i];
    const tools::ToolSpec& spec = registry->specs[i];
    SCOPED_TRACE(std::string(spec.name));
    EXPECT_EQ(row.name, spec.name);
    EXPECT_EQ(row.label, spec.label);
    EXPECT_EQ(row.description, spec.description);
    // The row keeps the schema as text; parsing it first makes spacing irrelevant.
    EXPECT_EQ(nlohmann::json::parse(row.parameters), spec.parameters);
    EXPECT_EQ(row.turn_description_vision, spec.turn_description_vision);
    EXPECT_EQ(row.turn_description_text, spec.turn_description_text);
    EXPECT_EQ(row.flags.strict, spec.flags.strict);
    EXPECT_EQ(row.flags.web_search_only, spec.flags.web_search_only);
    EXPECT_EQ(row.flags.vision_only, spec.flags.vision_only);
    EXPECT_EQ(row.flags.runs_in_batch, spec.flags.runs_in_batch);
    // A row records only whether the function exists, not which one it is.
    EXPECT_EQ(row.has_plan, spec.plan != nullptr);
    EXPECT_EQ(row.has_changed_paths, spec.changed_paths != nullptr);
  }
}

}  // namespace
}  // namespace pennorak::shell
