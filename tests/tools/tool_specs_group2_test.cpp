/*
 * Checks that tool specs agree with themselves and with fixed expected text. One table of builders
 * drives the general pass, which looks at names, handlers and object-shaped parameters, then walks
 * each schema to confirm that required names are declared. The later tests pin chosen schemas as
 * serialized JSON and chosen descriptions as exact text or fragments. No handler is called, so no
 * document, engine or project directory is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/data/describe.h"
#include "tools/data/mod.h"
#include "tools/data/preprocess.h"
#include "tools/data/query.h"
#include "tools/data/recalc.h"
#include "tools/data/excel.h"
#include "tools/export/html_export/mod.h"
#include "tools/export/markdown_html/mod.h"
#include "tools/pdf/pdf_ops/mod.h"
#include "tools/pdf/pdf_read.h"
#include "tools/pdf/pdf_render_pages.h"
#include "tools/export/typst_export/mod.h"

using namespace pennorak::tools;
using nlohmann::json;

namespace {

// The name is written out by hand so that it can be checked against the one the spec reports; it
// also labels failures.
struct Builder {
  const char* name;
  ToolSpec (*build)();
};

// A tool left out of this table is missed by the general pass. pdf_read has no row; its parameters
// come from a function of their own and are checked separately.
constexpr Builder kBuilders[] = {
    {"excel_read", excel_read_spec},
    {"excel_write", excel_write_spec},
    {"docx_extract_table", docx_extract_table_spec},
    {"excel_describe", excel_describe_spec},
    {"excel_normalize", excel_normalize_spec},
    {"data_query", data_query_spec},
    {"xlsx_recalc", xlsx_recalc_spec},
    {"pdf_merge", pdf_merge_spec},
    {"pdf_split", pdf_split_spec},
    {"pdf_rotate", pdf_rotate_spec},
    {"pdf_delete_pages", pdf_delete_pages_spec},
    {"pdf_render_pages", pdf_render_pages_spec},
    {"html_to_pdf", html_to_pdf_spec},
    {"typst_to_pdf", typst_to_pdf_spec},
    {"typst_list_templates", typst_list_templates_spec},
    {"typst_read_template", typst_read_template_spec},
    {"markdown_to_html", markdown_to_html_spec},
    {"markdown_list_templates", markdown_list_templates_spec},
    {"markdown_read_template", markdown_read_template_spec},
};

// Every name under "required" must be a declared property, at any depth.
void expect_required_declared(const json& schema, const std::string& where) {
  // Ends the recursion on anything that is not an object, such as a boolean schema.
  if (!schema.is_object()) return;
  if (auto req = schema.find("required"); req != schema.end()) {
    // Indexing a const json with a missing key is not allowed, so the check must come before the
    // loop. A failed ASSERT leaves only this call; the callers carry on with their other branches.
    ASSERT_TRUE(schema.contains("properties")) << where;
    for (const auto& key : *req)
      EXPECT_TRUE(schema["properties"].contains(key.get<std::string>())) << where << " " << key;
  }
  // The path grows with the depth: for excel_write it goes from "excel_write" to
  // "excel_write.cells" and then "excel_write.cells[]", where cell and value are looked up. Only
  // properties and items are followed, so schemas nested under other keywords are not visited.
  if (auto props = schema.find("properties"); props != schema.end())
    for (const auto& [key, sub] : props->items()) expect_required_declared(sub, where + "." + key);
  if (auto items = schema.find("items"); items != schema.end()) expect_required_declared(*items, where + "[]");
}

}  // namespace

TEST(ToolSpecsGroup2, EveryEntryIsCompleteAndConsistent) {
  for (const auto& b : kBuilders) {
    ToolSpec spec = b.build();
    EXPECT_EQ(spec.name, b.name);
    EXPECT_FALSE(spec.description.empty()) << b.name;
    EXPECT_NE(spec.handler, nullptr) << b.name;
    EXPECT_EQ(spec.parameters.value("type", ""), "object") << b.name;
    // spec is not const, so indexing a missing key inserts null, and the check fails without an
    // exception.
    EXPECT_TRUE(spec.parameters["properties"].is_object()) << b.name;
    expect_required_declared(spec.parameters, b.name);
  }
  EXPECT_EQ(pdf_read_parameters().value("type", ""), "object");
}

// Schemas whose shapes are easy to get subtly wrong: empty sub-schemas,
// enums, defaults and bounds, nested objects and quoted text.
TEST(ToolSpecsGroup2, GoldenSchemas) {
  // Expected schemas are kept as text, not parsed, so the comparison covers how values are written
  // as well as what they equal.
  struct Case {
    const char* name;
    // Held by value, since the specs built in the table's initializers are temporaries.
    json parameters;
    const char* expected;
  };
  const Case cases[] = {
      {"excel_write", excel_write_spec().parameters,
       R"j({"properties":{"cells":{"items":{"properties":{"cell":{"type":"string"},"value":{}},)j"
       R"j("required":["cell","value"],"type":"object"},"type":"array"},"path":{"type":"string"}},)j"
       R"j("required":["path","cells"],"type":"object"})j"},
      {"excel_describe", excel_describe_spec().parameters,
       R"j({"properties":{"path":{"type":"string"},"preview_rows":{"default":15,"maximum":50,"type":"integer"},)j"
       R"j("sheet":{"description":"Sheet name, default first sheet","type":"string"}},"required":["path"],)j"
       R"j("type":"object"})j"},
      {"pdf_split", pdf_split_spec().parameters,
       R"j({"properties":{"mode":{"enum":["burst"],"type":"string"},"out_dir":{"type":"string"},)j"
       R"j("out_path":{"type":"string"},"path":{"type":"string"},)j"
       R"j("ranges":{"description":"e.g. \"1-3,5\" (1-based)","type":"string"}},"required":["path"],)j"
       R"j("type":"object"})j"},
      {"html_to_pdf", html_to_pdf_spec().parameters,
       R"j({"properties":{"landscape":{"default":false,"type":"boolean"},)j"
       R"j("margin_mm":{"default":15,"description":"Page margin in millimeters","type":"number"},)j"
       R"j("out_path":{"description":"Output .pdf path in sandbox","type":"string"},)j"
       R"j("page_size":{"default":"A4","enum":["A4","Letter"],"type":"string"},)j"
       R"j("path":{"description":"Project-relative .html file or directory containing index.html","type":"string"}},)j"
       R"j("required":["path","out_path"],"type":"object"})j"},
      {"markdown_to_html options", markdown_to_html_spec().parameters["properties"]["options"],
       R"j({"properties":{"highlight":{"default":true,"type":"boolean"},"lang":{"default":"zh-CN","type":"string"},)j"
       R"j("math":{"default":true,"type":"boolean"},"mermaid":{"default":true,"type":"boolean"},)j"
       R"j("toc":{"default":true,"type":"boolean"}},"type":"object"})j"},
      {"typst_list_templates", typst_list_templates_spec().parameters, R"j({"properties":{},"type":"object"})j"},
      {"pdf_read", pdf_read_parameters(),
       R"j({"properties":{"dpi":{"description":"Render DPI when vision runs (default 150, 72-300)","type":"integer"},)j"
       R"j("pages":{"description":"Optional 1-based page range (default all); also accepts array e.g. [1,3]",)j"
       R"j("type":"string"},"path":{"description":"Project-relative PDF path","type":"string"}},)j"
       R"j("required":["path"],"type":"object"})j"},
  };
  // dump() writes no whitespace and puts object keys in alphabetical order, so the expected text
  // must do the same whatever order the builder uses. Text also separates 15 from 15.0 and an
  // empty object from null, which matters for the unrestricted "value" of excel_write.
  for (const auto& c : cases) EXPECT_EQ(c.parameters.dump(), c.expected) << c.name;

  // Array order counts in these comparisons, for required lists and enums alike.
  EXPECT_EQ(excel_normalize_spec().parameters["required"], json::array({"path", "out_path"}));
  EXPECT_EQ(pdf_rotate_spec().parameters["properties"]["mode"]["enum"], json::array({"absolute", "relative"}));
  EXPECT_EQ(pdf_rotate_spec().parameters["required"], json::array({"path", "rotation", "out_path"}));
  EXPECT_EQ(markdown_to_html_spec().parameters["properties"]["profile"]["enum"],
            json::array({"slide", "report", "resume"}));
  // A tool without arguments leaves the key out altogether; an empty list would fail.
  EXPECT_FALSE(typst_list_templates_spec().parameters.contains("required"));
}

// Descriptions that name the engines this build uses, or carry non-ASCII
// and quoted text.
TEST(ToolSpecsGroup2, DescriptionsNameOurEnginesAndKeepExactBytes) {
  EXPECT_EQ(xlsx_recalc_spec().description, "Recalculate formulas with LibreOffice and report errors");
  EXPECT_EQ(pdf_merge_spec().description, "Merge multiple PDFs in order into one file (qpdf)");
  // Only the opening is pinned, so the rest of this description can change freely.
  EXPECT_TRUE(data_query_spec().description.starts_with(
      "Run SQL (DuckDB) over sandbox CSV/xlsx/xls sources. For .xls, reads in-memory"));
  // Counts bytes, not characters, so a non-ASCII character adds more than one.
  EXPECT_EQ(html_to_pdf_spec().description.size(), 217u);
  // The quotes around the import path are part of the match; the raw literal spares escaping them.
  EXPECT_NE(typst_to_pdf_spec().description.find(R"j(via #import "/pennorak/typst/...". On compile failure)j"),
            std::string_view::npos);
  // The dash is matched as its encoded bytes, so a plain hyphen in its place fails, as would a
  // letter x for the multiplication sign below.
  EXPECT_NE(pdf_render_pages_spec().description.find("unnecessary \u2014 pdf_read"), std::string_view::npos);
  EXPECT_NE(typst_list_templates_spec().description.find("lecture \u00d7 zh/en"), std::string_view::npos);
}
