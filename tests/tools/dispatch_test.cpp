#include <gtest/gtest.h>

#include <stdexcept>

#include "tools/registry.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

ToolRegistry fake_registry() {
  ToolRegistry r;
  r.specs.push_back({.name = "boom", .handler = [](const ToolContext&, json) -> ToolResult {
                       throw std::runtime_error("secret payload");
                     }});
  r.specs.push_back({.name = "structured", .handler = [](const ToolContext&, json) -> ToolResult {
                       return std::unexpected(ToolError::structured({{"error", "file_busy"}, {"path", "a"}}));
                     }});
  r.specs.push_back({.name = "echo", .handler = [](const ToolContext&, json args) -> ToolResult { return args; }});
  return r;
}

ToolResult run(const ToolRegistry& r, std::string_view name, json args = json::object()) {
  return dispatch_tool(std::move(args), r, ToolContext{}, name);
}

TEST(DispatchTool, ResultsAndFailuresAsTheModelSeesThem) {
  auto registry = fake_registry();
  struct Case {
    const char* name;
    const char* seen;
  };
  const Case cases[] = {
      {"echo", R"({"x":1})"},
      // The payload of a throwing handler is never shown.
      {"boom", R"({"error":"execution error: tool boom panicked"})"},
      {"structured", R"({"error":"file_busy","path":"a"})"},
      {"Echo", R"({"error":"unknown tool: Echo"})"},
      {"Pdf_read", R"({"error":"unknown tool: Pdf_read"})"},
      {"pdf_read ", R"({"error":"unknown tool: pdf_read "})"},
  };
  for (const auto& c : cases) {
    auto r = run(registry, c.name, json{{"x", 1}});
    EXPECT_EQ(r ? r->dump() : structured_tool_error(r.error()).dump(), c.seen) << c.name;
  }
}

}  // namespace
