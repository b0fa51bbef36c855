#include <gtest/gtest.h>

#include "data_fixture.h"
#include "tools/data/docx_tables.h"
#include "tools/data/mod.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;
using Tables = std::vector<data::Table>;

namespace {

std::string doc(const std::string& body) {
  return "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + body +
         "</w:body></w:document>";
}
std::string tc(const std::string& inner) { return "<w:tc><w:tcPr/>" + inner + "</w:tc>"; }
std::string p(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
std::string t(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }
std::string tr(const std::string& cells) { return "<w:tr>" + cells + "</w:tr>"; }
std::string tbl(const std::string& rows) { return "<w:tbl><w:tblPr/>" + rows + "</w:tbl>"; }

TEST(DocxTables, CellTextRowsAndNesting) {
  struct Case {
    std::string body;
    Tables want;
  };
  const std::vector<Case> cases = {
      // Runs verbatim, spaces included; paragraphs of a cell on their own lines.
      {tbl(tr(tc(p(t("Hello") + t(" World"))) + tc(p(t("甲")) + p(t("乙"))))),
       {{{"Hello World", "甲\n乙"}}}},
      {tbl(tr(tc(p(t(" a "))) + tc(p(t("   "))) + tc("<w:p/>"))), {{{" a ", "   ", ""}}}},
      // Rows of different lengths; entities; deleted text and tabs contribute nothing.
      {tbl(tr(tc(p(t("1"))) + tc(p(t("2"))) + tc(p(t("3")))) + tr(tc(p(t("a &amp; &quot;b&quot;")))+ tc(p("<w:r><w:delText>x</w:delText><w:tab/></w:r>")))),
       {{{"1", "2", "3"}, {"a & \"b\"", ""}}}},
      // A nested table stays out of the enclosing cell and row; the outer table comes first.
      {tbl(tr(tc(p(t("o1")))) + tr(tc(p(t("before")) + tbl(tr(tc(p(t("i1"))) + tc(p(t("i2"))))) + p(t("after"))) + tc(p(t("o3"))))) +
           tbl(tr(tc(p(t("next"))))),
       {{{"o1"}, {"before\nafter", "o3"}}, {{"i1", "i2"}}, {{"next"}}}},
      {p(t("no tables")), {}},
      {"<x:tbl xmlns:x=\"urn:x\"><x:tr><x:tc><x:p><x:r><x:t>a</x:t></x:r></x:p></x:tc></x:tr></x:tbl>", {}},
  };
  for (const auto& c : cases) {
    auto got = data::parse_docx_tables(doc(c.body));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  for (const std::string broken : {doc(tbl(tr(tc(p(t("a")))))).substr(0, 120), doc("<w:tbl><w:tr></w:tbl>"),
                                   doc(tbl(tr(tc(p(t("&nope;"))))))}) {
    auto got = data::parse_docx_tables(broken);
    ASSERT_FALSE(got) << broken;
    EXPECT_TRUE(got.error().starts_with("word/document.xml is not well-formed XML")) << got.error();
  }
}

class DocxExtractTest : public ProjectTest {
 protected:
  void docx(const fs::path& rel, const std::string& document_xml, const std::string& part = "word/document.xml") {
    write_package(root_ / rel, {{"[Content_Types].xml", "<Types/>"}, {part, document_xml}});
  }
};

TEST_F(DocxExtractTest, WritesOneCsvPerTableAndHonoursTableIndex) {
  std::string three = tbl(tr(tc(p(t("say \"hi\""))) + tc(p(t("b"))))) + tbl(tr(tc(p(t("second"))))) + tbl("");
  docx("d.docx", doc(three));
  put("out/table_0.csv", "old");
  put("out/keep.txt", "keep");
  auto all = call(docx_extract_table_spec(), {{"path", "d.docx"}, {"out_dir", "out"}, {"table_index", "1"}});
  EXPECT_EQ(text(all), "OK " + json({{"files", {(root_ / "out/table_0.csv").string(), (root_ / "out/table_1.csv").string(),
                                                (root_ / "out/table_2.csv").string()}}}).dump());
  EXPECT_EQ(get("out/table_0.csv"), "\"say \"\"hi\"\"\",\"b\"\n");
  EXPECT_EQ(get("out/table_2.csv"), "");
  EXPECT_EQ(get("out/keep.txt"), "keep");

  EXPECT_EQ(text(call(docx_extract_table_spec(), {{"path", "d.docx"}, {"out_dir", "one"}, {"table_index", 1}})),
            "OK " + json({{"files", {(root_ / "one/table_1.csv").string()}}}).dump());
  EXPECT_EQ(text(call(docx_extract_table_spec(), {{"path", "d.docx"}, {"out_dir", "none"}, {"table_index", 7}})),
            "OK {\"files\":[]}");
  EXPECT_TRUE(fs::is_directory(root_ / "none"));
}

TEST_F(DocxExtractTest, Failures) {
  EXPECT_EQ(text(call(docx_extract_table_spec(), {{"out_dir", "o"}})), "invalid args: path required");
  EXPECT_EQ(text(call(docx_extract_table_spec(), {{"path", "d.docx"}})), "invalid args: out_dir required");
  docx("case.docx", doc(tbl(tr(tc(p(t("a")))))), "Word/Document.xml");
  EXPECT_EQ(text(call(docx_extract_table_spec(), {{"path", "case.docx"}, {"out_dir", "o"}})), "execution error: No such file");
  put("plain.docx", "text");
  EXPECT_TRUE(text(call(docx_extract_table_spec(), {{"path", "plain.docx"}, {"out_dir", "o"}})).starts_with("execution error: "));
  // A truncated document fails and writes nothing, not a partial table.
  docx("cut.docx", doc(tbl(tr(tc(p(t("a"))))) + tbl(tr(tc(p(t("b")))))).substr(0, 200));
  auto cut = call(docx_extract_table_spec(), {{"path", "cut.docx"}, {"out_dir", "cut"}});
  EXPECT_TRUE(text(cut).starts_with("execution error: word/document.xml is not well-formed XML")) << text(cut);
  EXPECT_TRUE(fs::is_empty(root_ / "cut"));
  EXPECT_EQ(text(call(docx_extract_table_spec(), {{"path", "missing.docx"}, {"out_dir", "o"}})).substr(0, 14), "sandbox error:");
}

TEST_F(DocxExtractTest, ReadsALibreOfficeDocument) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  put("t.html", "<html><body><p>x</p><table border=1><tr><td>a b</td><td>1</td></tr><tr><td>c</td><td>2</td></tr></table></body></html>");
  std::string cmd_out = soffice_convert(root_ / "t.html", "docx:\"MS Word 2007 XML\"").string();
  fs::path d = root_ / "t.docx";
  ASSERT_TRUE(fs::exists(d));
  auto r = call(docx_extract_table_spec(), {{"path", "t.docx"}, {"out_dir", "csv"}});
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(get("csv/table_0.csv"), "\"a b\",\"1\"\n\"c\",\"2\"\n");
}

}  // namespace
