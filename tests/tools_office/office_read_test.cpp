#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <map>

#include "tools/office.h"
#include "tools/office_markdown.h"
#include "tools/ooxml/zip_archive.h"
#include "tools_office/office_fixture.h"

namespace pennorak::testing {
namespace {

using nlohmann::json;

class OfficeReadTest : public OfficeProject {
 protected:
  tools::ToolResult read(const std::string& path) { return call(tools::office_read_to_markdown_spec(), {{"path", path}}); }

  // The Markdown of a successful read with the expected format.
  std::string markdown_of(const std::string& path, const std::string& format) {
    auto r = read(path);
    EXPECT_TRUE(r) << text(r);
    if (!r) return {};
    EXPECT_EQ((*r)["format"], format);
    EXPECT_EQ(r->begin().key(), "format");
    return (*r)["markdown"].get<std::string>();
  }

  // Zips the parts into root/rel.
  void package(const fs::path& rel, const std::map<std::string, std::string>& parts) {
    std::vector<tools::ooxml::ZipWriteEntry> entries;
    for (const auto& [name, bytes] : parts) {
      fs::path file = profile_.path() / "parts" / name;
      write_file(file, bytes);
      entries.push_back({name, file});
    }
    ASSERT_TRUE(tools::ooxml::write_zip(root_ / rel, entries, std::time(nullptr)));
  }
};

// Asserts that the pieces appear in this order.
void expect_in_order(const std::string& text, std::initializer_list<std::string_view> pieces) {
  std::size_t at = 0;
  for (auto piece : pieces) {
    auto found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n---\n" << text;
    at = found + piece.size();
  }
}

TEST_F(OfficeReadTest, WordDocumentKeepsHeadingsListsTablesAndLinksInOrder) {
  SKIP_WITHOUT_SOFFICE();
  make("html", kReportHtml, "docx:MS Word 2007 XML", "docs/report.docx");
  std::string md = markdown_of("docs/report.docx", "Docx");
  expect_in_order(md, {"# Quarterly report\n\n", "Intro text before the lists, see [our site](https://example.com/).",
                       "## Sales\n\n", "- apples\n- pears", "1. first step\n2. second step",
                       "| Region | Amount |\n| --- | --- |\n| North | 12 |", "Closing words."});
}

TEST_F(OfficeReadTest, WorkbookGivesOneTablePerSheetAndSlidesOneSectionEach) {
  SKIP_WITHOUT_SOFFICE();
  make("csv", kSalesCsv, "xlsx", "sales.xlsx");
  std::string sheet = markdown_of("sales.xlsx", "Xlsx");
  EXPECT_EQ(sheet, "## input\n\n| Region | Amount |\n| --- | --- |\n| North | 12 |\n| South | 7.5 |");

  make("fodp", kDeckFodp, "pptx:Impress MS PowerPoint 2007 XML", "deck.pptx");
  std::string deck = markdown_of("deck.pptx", "Pptx");
  expect_in_order(deck, {"## Slide 1\n\n", "Roadmap\n\n", "- Ship the reader\n- Measure it",
                         "### Notes\n\nMention the bench", "## Slide 2\n\n", "Second slide text"});
}

TEST_F(OfficeReadTest, LegacyFilesAreReadThroughATemporaryConversion) {
  SKIP_WITHOUT_SOFFICE();
  make("html", kReportHtml, "doc:MS Word 97", "old.doc");
  make("csv", kSalesCsv, "xls:MS Excel 97", "old.xls");
  make("fodp", kDeckFodp, "ppt:MS PowerPoint 97", "old.ppt");
  expect_in_order(markdown_of("old.doc", "Doc"), {"# Quarterly report", "- apples", "| North | 12 |"});
  expect_in_order(markdown_of("old.xls", "Xls"), {"| Region | Amount |", "| South | 7.5 |"});
  expect_in_order(markdown_of("old.ppt", "Ppt"), {"## Slide 1", "Roadmap", "Ship the reader", "Mention the bench"});
  // Nothing of the conversions is left in the project.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST_F(OfficeReadTest, PdfTextComesFromThePdfEngine) {
  SKIP_WITHOUT_SOFFICE();
  make("txt", "Annual\n\nRevenue grew strongly.\n", "pdf", "REPORT.PDF");
  std::string md = markdown_of("REPORT.PDF", "pdf");
  expect_in_order(md, {"Annual", "Revenue grew strongly."});

  make("html", "<html><body></body></html>", "pdf", "scan.pdf");
  EXPECT_EQ(text(read("scan.pdf")), "execution error: PDF 未提取到文本（可能为扫描件或纯图片 PDF）");
}

TEST_F(OfficeReadTest, TextFilesAndUnsupportedNames) {
  std::string notes = "# Notes\r\n\n  kept   as written \n";
  write_file(root_ / "notes.md", notes);
  write_file(root_ / "a.txt", "plain");
  write_file(root_ / "t.csv", "a,b\n1,2\n");
  write_file(root_ / "bad.txt", "\xff\xfe");
  write_file(root_ / "notes.MD", "x");
  write_file(root_ / "README", "x");
  write_file(root_ / "broken.docx", "not a zip");
  EXPECT_EQ(markdown_of("notes.md", "md"), notes);
  EXPECT_EQ(markdown_of("a.txt", "txt"), "plain");
  EXPECT_EQ(markdown_of("t.csv", "csv"), "a,b\n1,2\n");

  const std::string unsupported = "invalid args: unsupported format '.{}'; supported: docx, xlsx, pptx, doc, xls, ppt, pdf, md, csv";
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"path", "notes.MD"}}, fmt::format(fmt::runtime(unsupported), "MD")},
      {{{"path", "README"}}, fmt::format(fmt::runtime(unsupported), "")},
      {{{"path", "bad.txt"}}, "execution error: stream did not contain valid UTF-8"},
      {{{"path", 3}}, "invalid args: path required"},
      {json::array(), "invalid args: path required"},
        };
  for (const auto& c : cases) EXPECT_EQ(text(call(tools::office_read_to_markdown_spec(), c.args)), c.error) << c.args;
  auto broken = read("broken.docx");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(text(broken).starts_with("execution error: ")) << text(broken);
}

constexpr const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

std::string rels(const std::string& body) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + body +
         "</Relationships>";
}
std::string rel(const std::string& id, const std::string& type, const std::string& target, bool external = false) {
  return "<Relationship Id=\"" + id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
         type + "\" Target=\"" + target + "\"" + (external ? " TargetMode=\"External\"" : "") + "/>";
}

// What a hand-written package shows that a LibreOffice export does not
// reliably: footnotes, style inheritance, nested numbering, tracked
// deletions, text boxes and escaped text.
TEST_F(OfficeReadTest, WordDetailsFromAHandWrittenPackage) {
  std::string p = "<w:p><w:pPr><w:pStyle w:val=\"Chapter\"/></w:pPr><w:r><w:t>Chapter &amp; verse</w:t></w:r></w:p>"
                  "<w:p><w:r><w:t xml:space=\"preserve\">See </w:t></w:r><w:hyperlink r:id=\"rLink\"><w:r><w:t>docs"
                  "</w:t></w:r></w:hyperlink><w:r><w:t>.</w:t></w:r><w:r><w:footnoteReference w:id=\"2\"/></w:r>"
                  "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>";
  auto item = [](int lvl, const char* t) {
    return fmt::format("<w:p><w:pPr><w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"5\"/></w:numPr></w:pPr>"
                       "<w:r><w:t>{}</w:t></w:r></w:p>", lvl, t);
  };
  p += item(0, "one") + item(1, "one.a") + item(1, "one.b") + item(0, "two");
  p += "<w:p><w:r><w:t>Outer</w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>Boxed</w:t></w:r></w:p>"
       "</w:txbxContent></w:pict></w:r></w:p>";
  p += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a|b</w:t></w:r></w:p><w:p><w:r><w:t>line 2</w:t></w:r></w:p></w:tc>"
       "<w:tc><w:p/></w:tc></w:tr></w:tbl>";
  package("d.docx",
          {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
           {"word/_rels/document.xml.rels",
            rels(rel("rS", "styles", "styles.xml") + rel("rN", "numbering", "numbering.xml") +
                 rel("rF", "footnotes", "footnotes.xml") + rel("rLink", "hyperlink", "https://x.test/a?b=1", true))},
           {"word/document.xml", fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, p)},
           {"word/styles.xml", fmt::format("<w:styles {}><w:style w:styleId=\"H2\"><w:name w:val=\"heading 2\"/>"
                                           "</w:style><w:style w:styleId=\"Chapter\"><w:name w:val=\"Chapter\"/>"
                                           "<w:basedOn w:val=\"H2\"/></w:style></w:styles>", kW)},
           {"word/numbering.xml",
            fmt::format("<w:numbering {}><w:abstractNum w:abstractNumId=\"9\"><w:lvl w:ilvl=\"0\"><w:numFmt "
                        "w:val=\"decimal\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
                        "</w:abstractNum><w:num w:numId=\"5\"><w:abstractNumId w:val=\"9\"/></w:num></w:numbering>", kW)},
           {"word/footnotes.xml",
            fmt::format("<w:footnotes {}><w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r>"
                        "</w:p></w:footnote><w:footnote w:id=\"2\"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t "
                        "xml:space=\"preserve\"> A note.</w:t></w:r></w:p></w:footnote></w:footnotes>", kW)}});
  EXPECT_EQ(markdown_of("d.docx", "Docx"),
            "## Chapter & verse\n\n"
            "See [docs](https://x.test/a?b=1).[^2]\n\n"
            "1. one\n  - one.a\n  - one.b\n2. two\n\n"
            "Boxed\n\nOuter\n\n"
            "| a\\|b<br>line 2 |  |\n| --- | --- |\n\n"
            "[^2]: A note.");
}

// Placeholders and tables as slide programs write them.
TEST_F(OfficeReadTest, SlideTitlesPlaceholdersAndTables) {
  constexpr const char* ns = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                             "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                             "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  auto sp = [](const char* ph, const std::string& paras) {
    return fmt::format("<p:sp><p:nvSpPr><p:nvPr>{}</p:nvPr></p:nvSpPr><p:txBody>{}</p:txBody></p:sp>", ph, paras);
  };
  std::string shapes = sp("<p:ph type=\"title\"/>", "<a:p><a:r><a:t>Plan &lt;2025&gt;</a:t></a:r></a:p>") +
                       sp("<p:ph idx=\"1\"/>", "<a:p><a:r><a:t>Goal</a:t></a:r></a:p><a:p><a:pPr lvl=\"1\"/><a:r>"
                                              "<a:t>Detail</a:t></a:r></a:p>") +
                       sp("<p:ph type=\"sldNum\"/>", "<a:p><a:r><a:t>7</a:t></a:r></a:p>") +
                       "<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>k</a:t>"
                       "</a:r></a:p></a:txBody></a:tc><a:tc><a:txBody><a:p><a:r><a:t>v</a:t></a:r></a:p></a:txBody>"
                       "</a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
  package("t.pptx",
          {{"_rels/.rels", rels(rel("r1", "officeDocument", "ppt/presentation.xml"))},
           {"ppt/_rels/presentation.xml.rels", rels(rel("rA", "slide", "slides/a.xml") + rel("rB", "slide", "slides/b.xml"))},
           {"ppt/presentation.xml", fmt::format("<p:presentation {}><p:sldIdLst><p:sldId id=\"256\" r:id=\"rB\"/>"
                                                "<p:sldId id=\"257\" r:id=\"rA\"/></p:sldIdLst></p:presentation>", ns)},
           {"ppt/slides/b.xml", fmt::format("<p:sld {}><p:cSld><p:spTree>{}</p:spTree></p:cSld></p:sld>", ns, shapes)},
           {"ppt/slides/a.xml", fmt::format("<p:sld {}><p:cSld><p:spTree/></p:cSld></p:sld>", ns)}});
  EXPECT_EQ(markdown_of("t.pptx", "Pptx"), "## Slide 1: Plan <2025>\n\n- Goal\n  - Detail\n\n| k | v |\n| --- | --- |\n\n## Slide 2");
}

}  // namespace
}  // namespace pennorak::testing
