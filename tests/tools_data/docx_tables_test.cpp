#include <gtest/gtest.h>

#include "data_fixture.h"
#include "support/moved_main_part.h"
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
      // w:t texts as written, paragraphs joined with line feeds.
      {tbl(tr(tc(p(t("Hello") + t(" World"))) + tc(p(t("甲")) + p(t("乙"))))), {{{"Hello World", "甲\n乙"}}}},
      {tbl(tr(tc(p(t(" a "))) + tc(p(t("   "))) + tc("<w:p/>") + "<w:tc/>")), {{{" a ", "   ", "", ""}}}},
      {tbl(tr(tc(p("<w:r><w:t xml:space=\"preserve\">North </w:t><w:t>北区</w:t></w:r>")))), {{{"North 北区"}}}},
      // A tab in a run is a tab, a break a line feed; tab stops are not text.
      {tbl(tr(tc(p("<w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
                   "<w:r><w:t>NOTE:</w:t></w:r><w:r><w:tab/><w:t>Usage here</w:t><w:br/><w:t>next</w:t></w:r>")))),
       {{{"NOTE:\tUsage here\nnext"}}}},
      // A short row is as wide as the widest; references decoded, an
      // undefined one drops its text; deleted text and CDATA contribute
      // nothing.
      {tbl(tr(tc(p(t("1"))) + tc(p(t("2"))) + tc(p(t("3")))) +
           tr(tc(p(t("a &amp; &quot;b&quot;&#x41;") + t("&nope;x"))) +
              tc(p("<w:r><w:delText>x</w:delText><w:t><![CDATA[c]]></w:t></w:r>")))),
       {{{"1", "2", "3"}, {"a & \"b\"A", "", ""}}}},
      // A table nested in a cell is a table of its own after the outer one,
      // which keeps the cell's own paragraphs; a later table follows.
      {tbl(tr(tc(p(t("o1")))) + tr(tc(p(t("before")) + tbl(tr(tc(p(t("i1"))) + tc(p(t("i2"))))) + p(t("after"))) +
                                   tc(p(t("o3"))))) +
           tbl(tr(tc(p(t("next"))))),
       {{{"o1", ""}, {"before\nafter", "o3"}}, {{"i1", "i2"}}, {{"next"}}}},
      {p(t("no tables")), {}},
      {"<x:tbl xmlns:x=\"urn:x\"><x:tr><x:tc><x:p><x:r><x:t>a</x:t></x:r></x:p></x:tc></x:tr></x:tbl>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(data::parse_docx_tables(doc(c.body)), c.want) << c.body;

  // Tables nested past 64 deep are passed over with what they hold.
  std::string deep;
  for (int i = 100; i > 0; --i) deep = tbl(tr(tc(p(t(std::to_string(i))) + deep + p(t("after")))));
  auto parsed = data::parse_docx_tables(doc(deep));
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& nested = *parsed;
  ASSERT_EQ(nested.size(), 64u);
  EXPECT_EQ(nested[0], (data::Table{{"1\nafter"}}));
  EXPECT_EQ(nested[63], (data::Table{{"64\nafter"}}));

  // XML that breaks off (cut short, or a mismatched end tag) keeps the
  // tables finished before the break.
  std::string three = doc(tbl(tr(tc(p(t("a"))))) + tbl(tr(tc(p(t("b"))))) + tbl(tr(tc(p(t("c"))))));
  std::string cut = three.substr(0, three.find("<w:tbl>", three.find("b</w:t>")) + 20);
  EXPECT_EQ(data::parse_docx_tables(cut), (Tables{{{"a"}}, {{"b"}}}));
  EXPECT_EQ(data::parse_docx_tables(doc(tbl(tr(tc(p(t("a"))))) + "<w:tbl><w:tr></w:tbl>")), (Tables{{{"a"}}}));
}

std::string tcp(const std::string& props, const std::string& inner) {
  return "<w:tc><w:tcPr>" + props + "</w:tcPr>" + inner + "</w:tc>";
}
std::string grid(int n) {
  std::string cols;
  for (int i = 0; i < n; ++i) cols += "<w:gridCol w:w=\"100\"/>";
  return "<w:tblGrid>" + cols + "</w:tblGrid>";
}

// Every row has one field per grid column: a merged cell's text in its
// first column, the columns it covers empty.
TEST(DocxTables, MergedCellsKeepEveryRowAsWideAsTheGrid) {
  struct Case {
    std::string body;
    Tables want;
  };
  const std::string span2 = "<w:gridSpan w:val=\"2\"/>";
  const std::vector<Case> cases = {
      {tbl(grid(3) + tr(tcp(span2, p(t("Title"))) + tc(p(t("c")))) + tr(tc(p(t("1"))) + tc(p(t("2"))) + tc(p(t("3"))))),
       {{{"Title", "", "c"}, {"1", "2", "3"}}}},
      // A span in the middle shifts nothing after it.
      {tbl(grid(4) + tr(tc(p(t("a"))) + tcp(span2, p(t("bc"))) + tc(p(t("d"))))), {{{"a", "bc", "", "d"}}}},
      // A vertical merge: its text in the top cell, the cells below empty
      // whatever they hold.
      {tbl(grid(2) + tr(tc(p(t("a"))) + tcp("<w:vMerge w:val=\"restart\"/>", p(t("Tall")))) +
           tr(tc(p(t("b"))) + tcp("<w:vMerge/>", p(t("stale")))) +
           tr(tc(p(t("c"))) + tcp("<w:vMerge w:val=\"continue\"/>", "<w:p/>"))),
       {{{"a", "Tall"}, {"b", ""}, {"c", ""}}}},
      // Both at once, columns left out before and after a row, and a grid
      // wider than any row.
      {tbl(grid(3) + tr(tcp(span2 + "<w:vMerge w:val=\"restart\"/>", p(t("Block"))) + tc(p(t("x")))) +
           tr(tcp(span2 + "<w:vMerge/>", "<w:p/>") + tc(p(t("y"))))),
       {{{"Block", "", "x"}, {"", "", "y"}}}},
      {tbl(grid(3) + tr("<w:trPr><w:gridBefore w:val=\"1\"/></w:trPr>" + tc(p(t("b")))) + tr(tc(p(t("a"))))),
       {{{"", "b", ""}, {"a", "", ""}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(data::parse_docx_tables(doc(c.body)), c.want) << c.body;

  // A span no sheet could hold is cut at a sheet's width.
  auto wide = data::parse_docx_tables(
      doc(tbl(tr(tcp("<w:gridSpan w:val=\"99999999999999999999\"/>", p(t("w"))) + tc(p(t("after")))))));
  std::vector<std::string> row(16384);
  row[0] = "w";
  EXPECT_EQ(wide, (Tables{{row}}));

  // A few bytes of spans padding many rows to the widest are refused
  // before the padding is made, however the rows are split into tables.
  std::string rows;
  for (int i = 0; i < 1000; ++i) rows += tr(tc(p(t("r"))));
  const std::string span_row = tr(tcp("<w:gridSpan w:val=\"16384\"/>", p(t("x"))));
  for (const std::string& body : {tbl(span_row + rows), tbl(rows + span_row), [&] {
         std::string many;
         for (int i = 0; i < 4; ++i) many += tbl(span_row + rows.substr(0, rows.size() / 4));
         return many;
       }()}) {
    auto refused = data::parse_docx_tables(doc(body));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("more than the 10000000 cells read here"), std::string::npos) << refused.error();
  }
  // Below the bound they are read.
  EXPECT_TRUE(data::parse_docx_tables(doc(tbl(span_row + rows.substr(0, rows.size() / 10)))));
}

std::string root_rels(const std::string& target) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "officeDocument\" Target=\"" + target + "\"/></Relationships>";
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
  // No main part: the error names the part looked for.
  docx("none.docx", doc(tbl(tr(tc(p(t("a")))))), "word/other.xml");
  EXPECT_EQ(text(call(docx_extract_table_spec(), {{"path", "none.docx"}, {"out_dir", "o"}})),
            "execution error: part word/document.xml not found");
  write_package(root_ / "gone.docx", {{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", root_rels("word/main.xml")}});
  EXPECT_EQ(text(call(docx_extract_table_spec(), {{"path", "gone.docx"}, {"out_dir", "o"}})),
            "execution error: part word/main.xml not found");
  put("plain.docx", "text");
  EXPECT_TRUE(text(call(docx_extract_table_spec(), {{"path", "plain.docx"}, {"out_dir", "o"}})).starts_with("execution error: "));
  // A truncated document writes the tables finished before the cut.
  std::string three = doc(tbl(tr(tc(p(t("a"))))) + tbl(tr(tc(p(t("b"))))) + tbl(tr(tc(p(t("c"))))));
  docx("cut.docx", three.substr(0, three.rfind("c</w:t>")));
  auto cut = call(docx_extract_table_spec(), {{"path", "cut.docx"}, {"out_dir", "cut"}});
  EXPECT_EQ(text(cut), "OK " + json({{"files", {(root_ / "cut/table_0.csv").string(), (root_ / "cut/table_1.csv").string()}}}).dump());
  EXPECT_EQ(get("cut/table_1.csv"), "\"b\"\n");
  EXPECT_EQ(text(call(docx_extract_table_spec(), {{"path", "missing.docx"}, {"out_dir", "o"}})).substr(0, 14), "sandbox error:");
}

// A 3 x 3 table as python-docx writes it after merging the first row's
// first two cells and the last column's lower two.
TEST_F(DocxExtractTest, MergedCellsOfAPythonDocxTableGiveRowsOfTheTablesWidth) {
  fs::copy_file(fs::path(__FILE__).parent_path() / "merged_cells_python_docx.docx", root_ / "m.docx");
  auto r = call(docx_extract_table_spec(), {{"path", "m.docx"}, {"out_dir", "csv"}});
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(get("csv/table_0.csv"), "\"Title\",\"\",\"r0c2\"\n\"r1c0\",\"r1c1\",\"Tall\"\n\"r2c0\",\"r2c1\",\"\"\n");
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

TEST_F(DocxExtractTest, NestedTablesOfALibreOfficeDocumentWhereverItsMainPartIs) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  put("n.html",
      "<html><body><p>x</p><table border=1><tr><td>Outer A</td><td>before<table border=1><tr><td>i1</td>"
      "<td>i2</td></tr></table>after</td></tr><tr><td>x</td><td>y</td></tr></table></body></html>");
  soffice_convert(root_ / "n.html", "docx:\"MS Word 2007 XML\"");
  ASSERT_TRUE(fs::exists(root_ / "n.docx"));
  // The same document with its main part moved out of word/document.xml.
  ASSERT_TRUE(move_main_part(root_ / "n.docx", root_ / "moved.docx"));
  for (const char* name : {"n.docx", "moved.docx"}) {
    const std::string dir = std::string("csv-") + name;
    auto r = call(docx_extract_table_spec(), {{"path", name}, {"out_dir", dir}});
    ASSERT_TRUE(r) << name << ": " << text(r);
    ASSERT_EQ((*r)["files"].size(), 2u) << r->dump();
    // The outer table first, with its cells' own paragraphs; then the inner one.
    std::string outer = get(fs::path(dir) / "table_0.csv");
    EXPECT_TRUE(outer.starts_with("\"Outer A\",\"before\n")) << outer;
    EXPECT_NE(outer.find("after"), std::string::npos) << outer;
    EXPECT_EQ(outer.find("i1"), std::string::npos) << outer;
    EXPECT_NE(outer.find("\n\"x\",\"y\"\n"), std::string::npos) << outer;
    EXPECT_EQ(get(fs::path(dir) / "table_1.csv"), "\"i1\",\"i2\"\n");
  }
}

}  // namespace
