/*
 * Builds tool specs by calling their builder functions directly and compares the returned name,
 * description, handler and JSON parameter schema with literals. A table-driven pass covers the
 * top-level shape of fourteen tools, and later tests pin the details of single schemas. Handlers
 * run in one test alone, where both calls are expected to be refused. Specs are built afresh
 * wherever needed, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/clarify.h"
#include "tools/web/image_download.h"
#include "tools/web/image_info.h"
#include "tools/web/image_read.h"
#include "tools/office/office.h"
#include "tools/ooxml/comment.h"
#include "tools/ooxml/mod.h"
#include "tools/ooxml/redline.h"
#include "tools/runtime/skill.h"
#include "tools/web/web.h"

using namespace pennorak::tools;
using nlohmann::json;

// The name is compared too, so a row pairing a builder with another tool's name fails.
TEST(ToolSpecsGroup1, NamesRequiredListsAndClosedSchemas) {
  struct Case {
    ToolSpec (*build)();
    const char* name;
    const char* required;  // JSON text, or null when the schema has no top-level list
    bool closed;           // "additionalProperties": false at the top level
  };
  const Case cases[] = {
      {web_search_spec, "web_search", R"(["query"])", false},
      {web_extract_spec, "web_extract", R"(["urls"])", false},
      {image_read_spec, "image_read", R"(["paths"])", true},
      {image_info_spec, "image_info", R"(["paths"])", true},
      {image_download_spec, "image_download", R"(["urls"])", true},
      {office_read_to_markdown_spec, "office_read_to_markdown", R"(["path"])", false},
      {office_convert_spec, "office_convert", R"(["path"])", false},
      {ooxml_unpack_spec, "ooxml_unpack", R"(["path"])", false},
      {ooxml_pack_spec, "ooxml_pack", R"(["dir","out_path"])", false},
      {docx_comment_spec, "docx_comment", R"(["dir","id","text","paragraph_index"])", false},
      {docx_accept_changes_spec, "docx_accept_changes", R"(["path"])", false},
      {skill_read_spec, "skill_read", R"(["skill"])", false},
      {skill_run_spec, "skill_run", nullptr, false},
      {clarify_ask_spec, "clarify_ask", R"(["id","kind","prompt"])", false},
  };
  for (const auto& c : cases) {
    ToolSpec spec = c.build();
    EXPECT_EQ(spec.name, c.name);
    EXPECT_FALSE(spec.description.empty()) << c.name;
    EXPECT_NE(spec.handler, nullptr) << c.name;
    const json& p = spec.parameters;
    // A missing type falls back to an empty string, so it shows up as a mismatch instead of an
    // exception.
    EXPECT_EQ(p.value("type", ""), "object") << c.name;
    EXPECT_TRUE(p.contains("properties")) << c.name;
    if (c.required) {
      // An absent list reads as null and fails the comparison. Arrays compare in order, so
      // ["out_path","dir"] would not match ["dir","out_path"].
      EXPECT_EQ(p.value("required", json()), json::parse(c.required)) << c.name;
    } else {
      // skill_run takes this branch: its requirement is an either-or, expressed through oneOf and
      // checked in a test of its own below.
      EXPECT_FALSE(p.contains("required")) << c.name;
    }
    if (c.closed) {
      // The null default keeps an absent key distinct from an explicit false.
      EXPECT_EQ(p.value("additionalProperties", json()), json(false)) << c.name;
    } else {
      // Even an explicit true fails here, as the key itself must be absent.
      EXPECT_FALSE(p.contains("additionalProperties")) << c.name;
    }
  }
}

// Without a key or a seeing model they answer with their own refusals.
TEST(ToolSpecsGroup1, WebAndImageToolsRefuseWithoutKeyOrVision) {
  // The context keeps its defaults and a.png is never created, so the second text also shows that
  // the missing model is reported ahead of the missing file.
  ToolContext ctx;
  EXPECT_EQ(web_search_spec().handler(ctx, json{{"query", "x"}}).error().text(),
            "execution error: Tavily API key not configured");
  EXPECT_EQ(image_read_spec().handler(ctx, json{{"paths", {"a.png"}}}).error().text(),
            "execution error: image_read requires a vision-capable model");
}

TEST(ToolSpecsGroup1, ClarifyAskSchema) {
  ToolSpec spec = clarify_ask_spec();
  // A length in bytes: rewording that changes it must update this number, while an edit of equal
  // length passes unnoticed.
  EXPECT_EQ(spec.description.size(), 406u);
  EXPECT_EQ(spec.handler, &clarify_ask_handler);
  const json& props = spec.parameters.at("properties");
  EXPECT_EQ(spec.parameters.size(), 3u);  // type, properties, required
  EXPECT_EQ(props.size(), 13u);
  EXPECT_EQ(props.at("kind").at("enum"),
            json::parse(R"(["single","multi","text","confirm_brief","confirm_agents_md"])"));
  EXPECT_EQ(props.at("options"), json::parse(R"({"type":"array","minItems":2,"maxItems":12,
      "items":{"type":"object","properties":{"id":{"type":"string"},"label":{"type":"string"},"hint":{"type":"string"}},
               "required":["id","label"]}})"));
  EXPECT_EQ(props.at("allow_custom"), json::parse(R"({"type":"boolean","default":true})"));
  // JSON numbers compare by value, so 2.0 would satisfy the comparison above; this pins the stored
  // type as an integer.
  EXPECT_TRUE(props.at("options").at("minItems").is_number_integer());
  // brief is the only object-typed property and the only one with additionalProperties.
  for (const auto& [key, prop] : props.items()) {
    const bool is_brief = key == "brief";
    // at() throws when a property has no type, so each of them must declare one.
    EXPECT_EQ(prop.at("type") == "object", is_brief) << key;
    EXPECT_EQ(prop.contains("additionalProperties"), is_brief) << key;
  }
  EXPECT_EQ(props.at("brief").at("additionalProperties"), json::parse(R"({"type":"string"})"));
}

TEST(ToolSpecsGroup1, SkillRunSchemaAllowsExactlyOneSource) {
  const ToolSpec spec = skill_run_spec();
  const json& p = spec.parameters;
  // With code alone the first branch matches and the second fails. With both, each "not" rejects
  // its branch, and with neither, each "required" does, so oneOf finds no match.
  EXPECT_EQ(p.at("oneOf"), json::parse(R"([
      {"required":["code"],"not":{"required":["path"]}},
      {"required":["path"],"not":{"required":["code"]}}])"));
  const json& timeout = p.at("properties").at("timeout_secs");
  EXPECT_EQ(timeout.at("type"), "integer");
  EXPECT_EQ(timeout.at("default"), 30);
  EXPECT_EQ(timeout.at("minimum"), 1);
  EXPECT_EQ(timeout.at("maximum"), 120);
}

TEST(ToolSpecsGroup1, DefaultsAndArrayLimits) {
  // Key order does not matter in this comparison, but the order inside enum does. The j delimiter
  // is needed because the text contains a parenthesis followed by a quote, as in "(1-10)".
  EXPECT_EQ(web_search_spec().parameters.at("properties"), json::parse(R"j({
      "query":{"type":"string","description":"Search query"},
      "max_results":{"type":"integer","default":5,"description":"Max sources (1-10)"},
      "search_depth":{"type":"string","enum":["basic","advanced"],"default":"basic",
                      "description":"basic = faster; advanced = deeper results"}})j"));
  EXPECT_EQ(image_download_spec().parameters.at("properties").at("dir").at("default"), "images");
  EXPECT_EQ(ooxml_unpack_spec().parameters.at("properties").at("merge_runs"),
            json::parse(R"({"type":"boolean","default":true})"));
  // Compared through the shared constant, so changing the default author needs no edit here.
  EXPECT_EQ(docx_comment_spec().parameters.at("properties").at("author"),
            (json{{"type", "string"}, {"default", kDefaultCommentAuthor}}));
  struct Limits {
    ToolSpec (*build)();
    const char* key;
    int min;
    int max;
  };
  for (const auto& l : {Limits{web_extract_spec, "urls", 1, 5}, Limits{image_read_spec, "paths", 1, 4},
                        Limits{image_info_spec, "paths", 1, 20}, Limits{image_download_spec, "urls", 1, 20}}) {
    // Kept in a named variable because array below refers into it; a temporary spec would be gone
    // by the first check.
    const ToolSpec spec = l.build();
    const json& array = spec.parameters.at("properties").at(l.key);
    // The item schema must be exactly this: an added description or format fails.
    EXPECT_EQ(array.at("items"), json::parse(R"({"type":"string"})")) << l.key;
    EXPECT_EQ(array.at("minItems"), l.min) << l.key;
    EXPECT_EQ(array.at("maxItems"), l.max) << l.key;
  }
}
