/*
 * Pins which paths a tool call is reported to have changed, worked out from the tool's entry in
 * the registry, its arguments and its result. Each case runs through changed_paths_for_tool and is
 * compared with the exact list, order included. The cases show the shared clean-up as well as each
 * tool's choice between argument and result: blanks and cache paths drop out, backslashes become
 * slashes, and the list comes back sorted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/catalog.h"
#include "tools/changed_paths.h"

using namespace pennorak::tools;
using nlohmann::json;

TEST(ChangedPaths, PerToolTable) {
  struct Case {
    const char* tool;
    // JSON text in a raw string, so the escapes are JSON's own: "\\" is one backslash and "\t" a
    // tab.
    const char* args;
    const char* result;
    std::vector<std::string> paths;
  };
  // In the first row " docs\\a.md\t" loses its outer whitespace and has its backslash turned,
  // giving docs/a.md. Values that are not strings count as absent, and an ideographic space counts
  // as blank. The six entries of the first skill_run row shrink to two: a repeat, a cache path, a
  // number and a blank fall away. For markdown_to_html a written_paths array replaces path, while
  // a null one falls back to it.
  const Case cases[] = {
      {"fs_write", R"({"path":" docs\\a.md\t"})", "{}", {"docs/a.md"}},
      {"fs_patch", R"({"path":"　"})", "{}", {}},
      {"excel_write", R"({"path":7})", "{}", {}},
      {"office_convert", R"({"path":"a.doc"})", R"({"path":"a-converted.docx"})", {"a-converted.docx"}},
      {"html_to_pdf", R"({"path":"site","out_path":"out/r.pdf"})", "{}", {"out/r.pdf"}},
      {"pdf_split", R"({"out_path":"a.pdf","out_dir":"parts"})", "{}", {"a.pdf", "parts"}},
      {"pdf_merge", R"({"out_dir":"z","out_path":"b.pdf"})", "{}", {"b.pdf", "z"}},
      {"docx_extract_table", R"({"out_dir":"tables"})", R"({"out_dir":"x"})", {"tables"}},
      // ooxml_unpack: the argument wins when it is a string, even a blank one.
      {"ooxml_unpack", R"({"path":"a.docx"})", R"({"out_dir":".cache/ooxml/x/y"})", {}},
      {"ooxml_unpack", R"({"path":"a.docx"})", R"({"out_dir":"work/unpacked"})", {"work/unpacked"}},
      {"ooxml_unpack", R"({"out_dir":" "})", R"({"out_dir":"work/unpacked"})", {}},
      {"ooxml_unpack", R"({"out_dir":3})", R"({"out_dir":"w"})", {"w"}},
      // docx_accept_changes: a blank out_path reports nothing, not the input.
      {"docx_accept_changes", R"({"path":"a.docx","out_path":"  "})", "{}", {}},
      {"docx_accept_changes", R"({"path":"a.docx","out_path":null})", "{}", {"a.docx"}},
      {"docx_accept_changes", R"({"path":"a.docx","out_path":"b.docx"})", "{}", {"b.docx"}},
      {"skill_run", R"({"path":"s.js"})", R"({"written_paths":["b.docx","a.xlsx","b.docx",".cache/tmp.js",3," "]})",
       {"a.xlsx", "b.docx"}},
      {"skill_run", "{}", R"({"written_paths":"a.docx"})", {}},
      {"markdown_to_html", "{}", R"({"written_paths":["r.html"],"path":"x.html"})", {"r.html"}},
      {"markdown_to_html", "{}", R"({"written_paths":null,"path":"x.html"})", {"x.html"}},
      {"image_download", "{}", R"({"downloaded":[{"path":"images\\b.png"},"x",{"path":1},{"path":"images/a.png"}]})",
       {"images/a.png", "images/b.png"}},
      // Cache test: leading "./" repetitions are skipped; any ".." keeps the path.
      {"fs_write", R"({"path":"./.cache/x"})", "{}", {}},
      {"fs_write", R"({"path":"./././.cache"})", "{}", {}},
      {"fs_write", R"({"path":".cache/../x"})", "{}", {".cache/../x"}},
      {"fs_write", R"({"path":".cachex/y"})", "{}", {".cachex/y"}},
      {"fs_write", R"({"path":"a/.cache/x"})", "{}", {"a/.cache/x"}},
      {"fs_write", R"({"path":"./b.md"})", "{}", {"./b.md"}},
      // Tools outside the table, and names in another letter case.
      {"pdf_read", R"({"path":"a.pdf","out_path":"b.pdf"})", R"({"path":"c"})", {}},
      {"fs_read", R"({"path":"a.md"})", "{}", {}},
      {"FS_WRITE", R"({"path":"a.md"})", "{}", {}},
      // Arguments or results that are not objects only mean fewer paths.
      {"pdf_rotate", "[]", "null", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changed_paths_for_tool(*build_tool_registry(), c.tool, json::parse(c.args), json::parse(c.result)), c.paths)
        << c.tool << " " << c.args << " " << c.result;
  }
}

TEST(ChangedPaths, SortedByBytesWithoutDuplicates) {
  // Eight entries become six: "a" is repeated, and "a\b" equals "a/b" once its backslash is
  // turned, so duplicates must be dropped after that step. Byte order puts "B" (0x42) before "a"
  // (0x61), and "é", whose first UTF-8 byte is 0xC3, after "z" (0x7A).
  json result = {{"written_paths", {"b", "B", "a/b", "a", "é.md", "z.md", "a", "a\\b"}}};
  EXPECT_EQ(changed_paths_for_tool(*build_tool_registry(), "skill_run", json::object(), result),
            (std::vector<std::string>{"B", "a", "a/b", "b", "z.md", "é.md"}));
}
