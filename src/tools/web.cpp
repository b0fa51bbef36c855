#include "tools/web.h"

namespace pennorak::tools {

using nlohmann::json;

ToolSpec web_search_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"query", {{"type", "string"}, {"description", "Search query"}}},
           {"max_results", {{"type", "integer"}, {"default", 5}, {"description", "Max sources (1-10)"}}},
           {"search_depth",
            {{"type", "string"},
             {"enum", json::array({"basic", "advanced"})},
             {"default", "basic"},
             {"description", "basic = faster; advanced = deeper results"}}},
       }},
      {"required", json::array({"query"})},
  };
  return {std::move(parameters), "web_search",
          "Search the public web for up-to-date information outside the project. Returns a synthesized answer and "
          "source snippets. Use one comprehensive query when possible.",
          web_tools_stub};
}

ToolSpec web_extract_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"urls",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"minItems", 1},
             {"maxItems", 5},
             {"description", "HTTP(S) URLs to extract"}}},
       }},
      {"required", json::array({"urls"})},
  };
  return {std::move(parameters), "web_extract", "Extract readable text content from 1-5 public HTTP(S) URLs.",
          web_tools_stub};
}

// The dispatcher runs both web tools itself; this entry is never the way in.
ToolResult web_tools_stub(const ToolContext&, nlohmann::json) { return std::unexpected(ToolError::not_implemented()); }

}  // namespace pennorak::tools
