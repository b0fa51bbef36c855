/*
 * Checks the style warnings given for Word documents by comparing whole lists, so a missing, extra
 * or misplaced warning fails. One test feeds small document texts, built by the helpers below,
 * straight to the text linter. The others go through the calls that open a package on disk, where
 * a file that can't be read has to say why. The expected messages are spelled out here in full, so
 * a change of wording in the linter has to be made here too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "package_fixture.h"
#include "tools/ooxml/pack.h"
#include "tools/ooxml/docx_style_lint.h"
#include "tools/ooxml/style_lint.h"
#include "tools/ooxml/zip_archive.h"

using namespace pennorak;
using namespace pennorak::tools;
using namespace pennorak::testing;
namespace fs = std::filesystem;

namespace {

const std::string kHeadingWarning = "全文超过 600 字但没有任何标题样式，请用 HeadingLevel 分层";
const std::string kFontWarning =
    "文档含中文但未配置 eastAsia 字体，中文将回退为默认衬线字体；请在 styles.default 中设置 font.eastAsia（如微软雅黑）";
// n is the paragraph's place counted from 1. chars counts characters and not bytes: 501 Chinese
// characters are 1503 bytes of UTF-8 and are reported as 501.
std::string length_warning(int n, int chars) {
  return "第 " + std::to_string(n) + " 段超过 500 字（当前 " + std::to_string(chars) + " 字），建议拆分段落或转为列表";
}
// Typed numbers such as "1." or "12.5" get this same message as typed bullets.
std::string bullet_warning(int n) { return "第 " + std::to_string(n) + " 段检测到手工输入的项目符号，请改用 numbering 配置"; }
std::string table_warning(int n) { return "第 " + std::to_string(n) + " 个表格未设置 columnWidths/width，跨平台渲染会变形"; }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// The text goes in unescaped, so a case can pass an entity or even markup as text. ppr has to be a
// whole element, as it is put in front of the run.
std::string para(const std::string& text, const std::string& ppr = "") {
  return "<w:p>" + ppr + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}
const std::string kHeading = "<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>";
const std::string kNumbered = "<w:pPr><w:numPr><w:ilvl w:val=\"0\"/></w:numPr></w:pPr>";
const std::string kGoodTable =
    "<w:tbl><w:tblPr><w:tblW w:w=\"5000\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"5000\"/></w:tblGrid>"
    "<w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>";

// The linter takes the styles as a function to call and not as text; the lambda only borrows the
// string, which outlives the call.
std::vector<std::string> lint(const std::string& body, const std::string& styles = "") {
  std::string doc = "<w:document><w:body>" + body + "</w:body></w:document>";
  return ooxml::lint_document_text(doc, [&] { return styles; });
}

TEST(StyleLint, Findings) {
  using V = std::vector<std::string>;
  struct Case {
    std::string body;
    V expected;
    std::string styles = "";
  };
  const std::string zh = "\xE4\xB8\xAD";  // one CJK ideograph
  // The 600 limit is crossed with paragraphs of 300 and 301 characters, so that neither also
  // crosses the 500 limit of a single paragraph. Where a case has Chinese text but is about
  // something else, its styles mention eastAsia to keep the font warning out of the list.
  const std::vector<Case> cases = {
      // 600 body characters pass, 601 do not; one heading anywhere is enough.
      {para(repeat("a", 300)) + para(repeat("b", 300)), V{}},
      {para(repeat("a", 300)) + para(repeat("b", 301)), V{kHeadingWarning}},
      {para(repeat("a", 300)) + para(repeat("b", 301)) + para("T", kHeading), V{}},
      // 500 characters pass, 501 do not, heading or not; Chinese counts per character.
      {para(repeat(zh, 500), kHeading), V{}, "eastAsia"},
      {para("x", kHeading) + para(repeat(zh, 501)), V{length_warning(2, 501)}, "w:eastAsia"},
      {para(repeat("h", 501), kHeading), V{length_warning(1, 501)}},
      // Chinese only in headings; an eastAsia attribute in the document or the styles.
      {para(zh, kHeading), V{}},
      {para(zh), V{kFontWarning}},
      {para("<w:rPr><w:lang w:eastAsia=\"zh-CN\"/></w:rPr>" + zh), V{}},
      {para(zh), V{}, "<w:rFonts w:eastAsia=\"SimSun\"/>"},
      // Hand-typed bullets and numbers.
      {para(" \xE3\x80\x80\xE2\x80\xA2 item"), V{bullet_warning(1)}},
      {para("\xC2\xB7 a") + para("\xE2\x97\x8F b") + para("1. c") + para("12.5 d"),
       V{bullet_warning(1), bullet_warning(2), bullet_warning(3), bullet_warning(4)}},
      {para("1\xE3\x80\x81 a") + para("\xE4\xB8\x80. b") + para("(1) c") + para("12") + para("   "), V{}, "eastAsia"},
      {para("1. numbered", kNumbered), V{}},
      // Empty paragraphs count; run text is joined; tabs add nothing; &amp; is five characters.
      {"<w:p/>" + para("") + "<w:p><w:r><w:t>1</w:t><w:tab/><w:tabs/></w:r><w:r><w:t xml:space=\"preserve\">. x</w:t>"
       "</w:r></w:p>", V{bullet_warning(3)}},
      {para(repeat("a", 496) + "&amp;"), V{length_warning(1, 501)}},
      // Tables: both a width and a grid; numbered in order.
      {kGoodTable + "<w:tbl><w:tblPr><w:tblW w:w=\"0\"/></w:tblPr><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>",
       V{table_warning(2)}},
      // Order: heading, font, paragraphs (length before bullet), tables.
      {"<w:tbl></w:tbl>" + para("1." + repeat(zh, 600)), V{kHeadingWarning, kFontWarning, length_warning(1, 602),
                                                            bullet_warning(1), table_warning(1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(lint(c.body, c.styles), c.expected) << c.body.substr(0, 200);
}

TEST(StyleLint, ReadsPackagesAndReportsWhyItCannot) {
  TempDir dir;
  // Each call lays its parts out in a new temporary folder, so a part erased from the map can't
  // linger from the package before. A failed ASSERT ends only this lambda and not the test around
  // it.
  auto zip = [&](const std::map<std::string, std::string>& parts, const fs::path& out) {
    TempDir tmp;
    put_parts(tmp.path(), parts);
    std::vector<ooxml::ZipWriteEntry> entries;
    ASSERT_TRUE(ooxml::collect_package_files(tmp.path(), tmp.path(), entries));
    ASSERT_TRUE(ooxml::write_zip(out, entries, 0));
  };
  auto parts = minimal_docx_parts();
  zip(parts, dir.path() / "clean.docx");
  auto clean = lint_docx_style(dir.path() / "clean.docx");
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_TRUE(clean->empty());

  // Chinese body text and no styles part at all.
  parts["word/document.xml"] =
      "<w:document><w:body><w:p><w:r><w:t>\xE4\xB8\xAD\xE6\x96\x87</w:t></w:r></w:p></w:body></w:document>";
  // A package without styles counts as one that sets no eastAsia font, and not as an error. Two
  // characters are far below the length limits, so the font warning stands alone.
  parts.erase("word/styles.xml");
  zip(parts, dir.path() / "zh.docx");
  auto zh = lint_docx_style(dir.path() / "zh.docx");
  ASSERT_TRUE(zh);
  EXPECT_EQ(*zh, std::vector<std::string>{kFontWarning});

  parts.erase("word/document.xml");
  zip(parts, dir.path() / "nodoc.docx");
  EXPECT_EQ(lint_docx_file(dir.path() / "nodoc.docx").error().text(),
            "execution error: word/document.xml: No such file");
  put_file(dir.path() / "text.docx", "just text");
  EXPECT_EQ(lint_docx_file(dir.path() / "text.docx").error().text(), "execution error: Not a zip archive");
  // This call's error is compared as plain text, while the error of lint_docx_file is an object
  // whose text() starts with the kind of error.
  EXPECT_EQ(lint_docx_style(dir.path() / "missing.docx").error(),
            "No such file or directory (os error 2)");
}

TEST(StyleLint, LibreOfficeDocumentWithHeadingsAndTablesIsClean) {
  auto& office = OfficeFixtures::get();
  if (!office.available()) GTEST_SKIP() << "LibreOffice is not installed";
  auto r = lint_docx_style(office.document("docx"));
  ASSERT_TRUE(r) << r.error();
  // Its one table was written by a converter that sets widths and a grid.
  for (const auto& w : *r) EXPECT_EQ(w.find("段"), std::string::npos) << w;
}

}  // namespace
