#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/results.h"
#include "support/page_source.h"

using namespace pennorak;
using nlohmann::json;

namespace {

// The arguments of one entry(...) call of ui/src/lib/catalog.ts as a JSON
// array: quotes made double and digit separators dropped.
json page_arguments(std::string args) {
  args = std::regex_replace(args, std::regex("'"), "\"");
  args = std::regex_replace(args, std::regex(R"((\d)_(\d))"), "$1$2");
  return json::parse("[" + args + "]");
}

// The object the page's entry() builds from those arguments.
json page_model(const json& a) {
  json m{{"id", a[0]},
         {"label", a[1]},
         {"provider", a[2]},
         {"api_model", a[0]},
         {"supports_vision", a[3]},
         {"selectable", a[4]},
         {"availability", a[5]},
         {"supports_thinking_toggle", a[6]},
         {"thinking_efforts", a[7]},
         {"default_thinking_enabled", true},
         {"default_thinking_effort", a[8]},
         {"max_context", a[9]}};
  if (a.size() > 10) m["max_output_tokens"] = a[10];
  return m;
}

// The page keeps its own copy of the catalogue for the time before
// list_models answers; it must say what list_models says.
TEST(ModelCatalog, PageCopyMatchesListModels) {
  std::string source = pennorak::testing::page_source("lib/catalog.ts");

  json page = json::array();
  std::regex call(R"re(\n\s+entry\((.*)\),)re");
  for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it)
    page.push_back(page_model(page_arguments((*it)[1])));

  json backend = json::parse(ipc::model_list_json());
  ASSERT_EQ(page.size(), backend.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    json listed = backend[i];
    listed.erase("supports_effort");  // the page has no use for it
    EXPECT_EQ(page[i], listed) << i;
  }
}

}  // namespace
