/*
 * Checks the two ends of a script run: the source is rewritten into the form the runtime takes,
 * and a failure message is turned into a structured report. Normalizing replaces module lines with
 * globals, drops closing calls of main and wraps a script that declares no main function. The
 * report reads positions out of the message text and adds hints for known causes.
 */
#include <gtest/gtest.h>

#include "tools/runtime/diagnostics.h"
#include "tools/runtime/normalize.h"

namespace pennorak::tools::runtime {
namespace {

TEST(NormalizeScript, RewritesKnownModuleLines) {
  struct Case {
    const char* line;
    const char* out;
  } cases[] = {
      {"import { Document, Packer } from 'docx';", "const { Document, Packer } = docx;"},
      {"import * as XL from 'ExcelJS'", "const XL = ExcelJS;"},
      {"import ExcelJS from 'exceljs';", ""},
      {"import pptxgen from \"pptxgenjs\";", "const pptxgen = PptxGenJS.default ?? PptxGenJS;"},
      {"import fs from 'fs';", "import fs from 'fs';"},
      {"   const fs = require('fs');", ""},
      {"let P = require('PDF-LIB')", "let P = PDFLib;"},
      {"var x = require('exceljs').Workbook", "var x = require('exceljs').Workbook"},
  };
  // The line follows a declared main so that no wrapper is added around it. A line rewritten to
  // nothing takes its line break along, and the final line break is trimmed.
  for (const auto& c : cases) {
    std::string in = std::string("function main() {}\n") + c.line + "\n";
    std::string want = std::string("function main() {}") + (*c.out ? std::string("\n") + c.out : "");
    EXPECT_EQ(normalize_script(in), want) << c.line;
  }
  EXPECT_EQ(normalize_script("main();"), "async function main() {\n\n}");
  EXPECT_EQ(normalize_script("async function main() { return 1; }\r\nmain();\n\nawait main();\n\n"),
            "async function main() { return 1; }");
  // An arrow function held in a constant does not count as a declared main, so the whole script is
  // wrapped, and its call, which goes on with .catch, stays.
  EXPECT_EQ(normalize_script("const main = () => 1;\nmain().catch(console.error);"),
            "async function main() {\nconst main = () => 1;\nmain().catch(console.error);\n}");
}

TEST(ScriptErrorReport, ReadsPositionsAndQuotes) {
  auto r = report_script_error("a\nb\nx = \u201C\"\u201D\n", "SyntaxError: Unexpected token at Line 3, column 4", std::nullopt, 30);
  EXPECT_EQ(r["error"], "JavaScript parse error");
  EXPECT_EQ(r["line"], 3);
  EXPECT_EQ(r["column"], 4);
  ASSERT_EQ(r["quote_diagnostics"].size(), 3u);
  EXPECT_EQ(r["quote_diagnostics"][0]["code_point"], "U+201C");
  EXPECT_EQ(r["quote_diagnostics"][1]["column"], 6);
  EXPECT_TRUE(r["quote_diagnostics"][1].contains("note"));
  EXPECT_FALSE(r.contains("hint"));
  auto z = report_script_error("a", "boom at line 0, col 5", std::nullopt, 30);
  EXPECT_FALSE(z.contains("line"));
  EXPECT_EQ(z["column"], 5);
  EXPECT_EQ(report_script_error("a", "Loop Iteration Limit", std::nullopt, 1)["error"], "loop iteration limit exceeded");
  auto t = report_script_error("a", "script timeout", std::string("s.js"), 30);
  EXPECT_EQ(t["script_path"], "s.js");
  EXPECT_TRUE(t["hint"].get<std::string>().starts_with("脚本在 30s 内未完成"));
  EXPECT_EQ(append_runtime_hint("ReferenceError: Can't find variable: fetch").find("运行时无网络/fetch") != std::string::npos, true);
  EXPECT_NE(append_runtime_hint("x import y is not defined").find("不支持 ES module import"), std::string::npos);
}

}  // namespace
}  // namespace pennorak::tools::runtime
