/*
 * Describes the web search and page extraction tools to the registry: name, label, texts and JSON
 * schema. Both entries use handler_not_built as their handler and carry the web_search_only flag.
 * Neither sets changed_paths, the member unknown_argument looks at before it searches for
 * undeclared keys.
 */
#include "tools/web.h"

namespace pennorak::tools {

using nlohmann::json;

ToolSpec web_search_spec() {
  // Nested braces whose elements are all pairs led by a string become JSON objects; json::array
  // spells out the lists that must stay arrays.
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
  return {.name = "web_search",
          .label = "Web 搜索",
          .description = "Search the public web for up-to-date information outside the project. Returns a synthesized answer and "
          "source snippets. Use one comprehensive query when possible.",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .flags = {.web_search_only = true}};
}

ToolSpec web_extract_spec() {
  // The limit of 1 to 5 URLs stands here and again in the description below, so both change
  // together.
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
  return {.name = "web_extract",
          .label = "抽取网页正文",
          .description = "Extract readable text content from 1-5 public HTTP(S) URLs.",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .flags = {.web_search_only = true}};
}


}  // namespace pennorak::tools
