/*
 * Fixes the tool list at its two stages: the registry with its full set and order, then the list
 * built for one turn from that registry, a model and the web search switch. A turn's list is the
 * registry's without the tools that the model or the switch rules out, and the wording of a
 * description can depend on the model too.
 */
#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include "agent/turn_tools.h"
#include "tools/catalog.h"

using namespace pennorak;

namespace {

std::vector<std::string> names_of(const std::vector<agent::ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(ToolRegistry, ThirtyNineToolsInTheirFixedOrder) {
  auto registry = tools::build_tool_registry();
  // Compared as a whole vector, so a tool that is added, renamed or moved in the registry must be
  // changed here at the same position.
  const std::vector<std::string> expected = {
      "fs_list", "fs_read", "fs_write", "fs_patch", "fs_search", "clarify_ask", "office_read_to_markdown",
      "office_convert", "excel_read", "excel_write", "skill_read", "skill_run", "ooxml_unpack", "ooxml_pack",
      "docx_comment", "docx_accept_changes", "docx_extract_table", "excel_describe", "excel_normalize", "data_query",
      "xlsx_recalc", "pdf_merge", "pdf_split", "pdf_rotate", "pdf_delete_pages", "pdf_render_pages", "pdf_read",
      "html_to_pdf", "typst_to_pdf", "typst_list_templates", "typst_read_template", "markdown_to_html",
      "markdown_list_templates", "markdown_read_template", "web_search", "web_extract", "image_read", "image_info",
      "image_download"};
  std::vector<std::string> names;
  for (const auto& spec : registry->specs) {
    names.emplace_back(spec.name);
    EXPECT_FALSE(spec.description.empty()) << spec.name;
    EXPECT_EQ(spec.parameters.value("type", ""), "object") << spec.name;
    EXPECT_NE(spec.handler, nullptr) << spec.name;
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), expected.size());
  // Lookup is case-sensitive: fs_list exists, but its upper-case form gives a null pointer.
  EXPECT_EQ(tools::find_tool(*registry, "FS_LIST"), nullptr);
}

TEST(TurnTools, ListFollowsVisionAndWebSearch) {
  auto registry = tools::build_tool_registry();
  // From the full 39, a model without vision loses one tool and a turn without web search loses
  // two, independently of each other: 39 - 1 - 2 = 36 in the last row.
  struct Case {
    core::ModelId model;
    bool web;
    std::size_t count;
  } cases[] = {
      {core::ModelId::KimiK26, true, 39},
      {core::ModelId::MimoV25Pro, true, 38},
      {core::ModelId::KimiK26, false, 37},
      {core::ModelId::MimoV25Pro, false, 36},
  };
  for (const auto& c : cases) {
    auto list = agent::build_turn_tools(*registry, c.model, c.web);
    auto names = names_of(list);
    EXPECT_EQ(list.size(), c.count);
    bool vision = core::model_supports_vision(c.model);
    EXPECT_EQ(std::count(names.begin(), names.end(), "image_read"), vision ? 1 : 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "web_search"), c.web ? 1 : 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "image_download"), 1);
    for (const auto& t : list) EXPECT_EQ(t.strict, t.name == "clarify_ask") << t.name;
    auto pdf = std::find_if(list.begin(), list.end(), [](const auto& t) { return t.name == "pdf_read"; });
    // Stops the case here when the tool is missing, as the lines below dereference the iterator.
    ASSERT_NE(pdf, list.end());
    EXPECT_EQ(pdf->description.starts_with("Read PDF intelligently. Pass path only"), vision);
    // The description has two forms: a model with vision gets the path-only opening, and one
    // without gets the text with the example model.
    EXPECT_EQ(pdf->description.find("(e.g. DeepSeek Flash)") != std::string::npos, !vision);
    EXPECT_EQ(pdf->description.find("Kimi K2.6"), std::string::npos);  // not selectable
  }
}

}  // namespace
