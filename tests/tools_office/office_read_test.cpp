/*
 * Tests the reader that turns office files, PDF and plain text into Markdown. Input comes from
 * three sources: LibreOffice conversions of small texts, packages zipped from hand-written XML,
 * and files made by Python or pandoc, with tests skipped where such a program is not installed.
 * Most tests compare the whole Markdown or an ordered list of pieces; the list label test takes
 * LibreOffice's own text export as its measure. Files built to blow up in memory are read through
 * run_bounded, which hands back a short string to check. The helpers rel, rels, package and
 * respell build the packages, and the tests share no state but the fixture made anew for each.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "support/bounded_child.h"
#include "support/zip_update.h"
#include "tools/data/mod.h"
#include "tools/office/office.h"
#include "tools/office/office_markdown.h"
#include "tools/ooxml/style_lint.h"
#include "tools/ooxml/zip_archive.h"
#include "tools_office/office_fixture.h"

namespace pennorak::testing {
namespace {

using nlohmann::json;

// Adds a short way to read a file and a builder for hand-written packages. The loose parts are
// kept under the LibreOffice profile folder instead of the project, so the project holds just the
// finished package.
class OfficeReadTest : public OfficeProject {
 protected:
  // Returns the result unchecked, which is what the tests of refusals need; markdown_of is the one
  // that also demands success.
  tools::ToolResult read(const std::string& path) { return call(tools::office_read_to_markdown_spec(), {{"path", path}}); }

  // The Markdown of a successful read with the expected format.
  std::string markdown_of(const std::string& path, const std::string& format) {
    auto r = read(path);
    EXPECT_TRUE(r) << text(r);
    // EXPECT_TRUE does not stop the function, so this return keeps a failed result from being
    // dereferenced. The caller then compares against an empty string and fails as well, with the
    // error text already printed.
    if (!r) return {};
    EXPECT_EQ((*r)["format"], format);
    // Pins the order of the answer as well as its content: the short format field comes before the
    // long text.
    EXPECT_EQ(r->begin().key(), "format");
    return (*r)["markdown"].get<std::string>();
  }

  // Zips the parts into root/rel.
  void package(const fs::path& rel, const std::map<std::string, std::string>& parts) {
    // Each entry pairs a name in the package with a file on disk, so the files must stay until
    // write_zip has read them. Later calls reuse the same folder and overwrite parts of the same
    // name; parts left from an earlier package do no harm, because just the names in this map
    // become entries.
    std::vector<tools::ooxml::ZipWriteEntry> entries;
    for (const auto& [name, bytes] : parts) {
      fs::path file = profile_.path() / "parts" / name;
      write_file(file, bytes);
      entries.push_back({name, file});
    }
    // A failed assertion leaves this helper alone, not the test that called it, which goes on to
    // its own checks.
    ASSERT_TRUE(tools::ooxml::write_zip(root_ / rel, entries, std::time(nullptr)));
  }
};

// Asserts that the pieces appear in this order.
void expect_in_order(const std::string& text, std::initializer_list<std::string_view> pieces) {
  // The search resumes behind the piece just found, so pieces cannot overlap and a piece listed
  // twice must occur twice. Whatever stands between two pieces is not checked; tests that care
  // about it compare the whole string instead.
  std::size_t at = 0;
  for (auto piece : pieces) {
    auto found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n---\n" << text;
    at = found + piece.size();
  }
}

// The XML text with the prefix `from` spelled `to`; an empty `to` puts the
// elements in the default namespace and leaves the attributes prefixed.
std::string respell(std::string xml, const std::string& from, const std::string& to) {
  // Works on the function's own copy of the text. The search goes on behind the replacement, so
  // spelling a prefix as itself, "w" to "w", still ends.
  auto replace_all = [&](const std::string& a, const std::string& b) {
    for (std::size_t at = xml.find(a); at != std::string::npos; at = xml.find(a, at + b.size())) xml.replace(at, a.size(), b);
  };
  // Opening and closing tags need a pass each, since "<w:" does not match inside "</w:". With an
  // empty target "<w:p" becomes "<p" and "</w:p" becomes "</p".
  replace_all("<" + from + ":", to.empty() ? "<" : "<" + to + ":");
  replace_all("</" + from + ":", to.empty() ? "</" : "</" + to + ":");
  if (to.empty()) {
    // Bare element names need a default namespace, so each declaration of the prefix gets an xmlns
    // twin with the same URI. The prefixed declaration stays: a default namespace does not reach
    // attributes, and w:val still needs its prefix.
    for (std::size_t at = xml.find("xmlns:" + from + "=\""); at != std::string::npos;
         at = xml.find("xmlns:" + from + "=\"", at + 1)) {
      // The 8 is the length of "xmlns:" plus that of the equals sign and quote. For the prefix "w"
      // the URI thus starts 9 characters after the declaration does, and runs to the next quote.
      std::size_t end = xml.find('"', at + from.size() + 8);
      std::string uri = xml.substr(at + from.size() + 8, end - at - from.size() - 8);
      xml.insert(at, "xmlns=\"" + uri + "\" ");
      // The inserted text is 9 characters longer than the URI, so adding 10 lands just inside the
      // old declaration. Stopping short of it would find the same declaration again and insert
      // without end.
      at += uri.size() + 10;
    }
  } else {
    // Attributes are recognised by the blank before them, so a text that held " w:" would be
    // changed too. The declaration itself has "xmlns:" before the prefix, escapes this pass and
    // needs the next one.
    replace_all(" " + from + ":", " " + to + ":");
    replace_all("xmlns:" + from + "=", "xmlns:" + to + "=");
  }
  return xml;
}

// Ends in a blank so that the document's own attributes can follow directly in the adjoining
// literal. The text makers below paste it in at compile time, after which both macros are
// undefined.
#define ODF_NS                                                                                              \
  "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "                                      \
  "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "                                        \
  "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "                                          \
  "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "                                       \
  "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "                          \
  "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "                                 \
  "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "                               \
  "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" office:version=\"1.3\" "

// A one-pixel PNG, as a described picture.
#define PICTURE(title, desc)                                                                                \
  "<draw:image><office:binary-data>iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLv" \
  "AAAAAElFTkSuQmCC</office:binary-data></draw:image><svg:title>" title "</svg:title><svg:desc>" desc        \
  "</svg:desc>"

// A text document with a page header and footer, a footnote, an endnote, a
// comment on "forty apples" and a described picture.
constexpr const char* kNotesFodt =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document " ODF_NS
    "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:automatic-styles>"
    "<style:page-layout style:name=\"pm1\"><style:page-layout-properties fo:page-width=\"21cm\" "
    "fo:page-height=\"29.7cm\"/></style:page-layout></office:automatic-styles><office:master-styles>"
    "<style:master-page style:name=\"Standard\" style:page-layout-name=\"pm1\"><style:header><text:p>Acme header "
    "line</text:p></style:header><style:footer><text:p>Acme footer line</text:p></style:footer></style:master-page>"
    "</office:master-styles><office:body><office:text>"
    "<text:p>Body starts here<text:note text:id=\"n1\" text:note-class=\"footnote\"><text:note-citation>1"
    "</text:note-citation><text:note-body><text:p>A footnote text.</text:p></text:note-body></text:note> and goes on"
    "<text:note text:id=\"n2\" text:note-class=\"endnote\"><text:note-citation>i</text:note-citation><text:note-body>"
    "<text:p>An endnote text.</text:p></text:note-body></text:note>.</text:p>"
    "<text:p>We sell <office:annotation office:name=\"c1\"><dc:creator>Alice Reviewer</dc:creator><text:p>Check "
    "this figure.</text:p></office:annotation>forty apples<office:annotation-end office:name=\"c1\"/> a day.</text:p>"
    "<text:p><draw:frame draw:name=\"Pic1\" text:anchor-type=\"as-char\" svg:width=\"2cm\" svg:height=\"2cm\">"
    PICTURE("Logo", "A green square logo") "</draw:frame></text:p>"
    "<text:p>Closing words.</text:p></office:text></office:body></office:document>";

// A slide with a text box, a described picture and footer and date fields.
constexpr const char* kFooterFodp =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document " ODF_NS
    "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:automatic-styles>"
    "<style:style style:name=\"dp1\" style:family=\"drawing-page\"><style:drawing-page-properties "
    "presentation:display-footer=\"true\" presentation:display-date-time=\"true\"/></style:style>"
    "</office:automatic-styles><office:master-styles><style:master-page style:name=\"Default\">"
    "<draw:frame presentation:class=\"footer\" svg:x=\"8cm\" svg:y=\"17cm\" svg:width=\"10cm\" svg:height=\"1cm\">"
    "<draw:text-box><text:p><presentation:footer/></text:p></draw:text-box></draw:frame>"
    "<draw:frame presentation:class=\"date-time\" svg:x=\"1cm\" svg:y=\"17cm\" svg:width=\"6cm\" svg:height=\"1cm\">"
    "<draw:text-box><text:p><presentation:date-time/></text:p></draw:text-box></draw:frame>"
    "</style:master-page></office:master-styles><office:body><office:presentation>"
    "<presentation:footer-decl presentation:name=\"ftr1\">Acme confidential</presentation:footer-decl>"
    "<presentation:date-time-decl presentation:name=\"dtd1\" presentation:source=\"fixed\">18 March 2026"
    "</presentation:date-time-decl><draw:page draw:name=\"p1\" draw:style-name=\"dp1\" "
    "draw:master-page-name=\"Default\" presentation:use-footer-name=\"ftr1\" presentation:use-date-time-name=\"dtd1\">"
    "<draw:frame svg:x=\"2cm\" svg:y=\"1cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>Roadmap"
    "</text:p></draw:text-box></draw:frame>"
    "<draw:frame draw:name=\"Pic1\" svg:x=\"2cm\" svg:y=\"5cm\" svg:width=\"3cm\" svg:height=\"3cm\">"
    PICTURE("Chart", "Sales rose in May") "</draw:frame></draw:page></office:presentation></office:body>"
    "</office:document>";

#undef PICTURE
#undef ODF_NS

TEST_F(OfficeReadTest, WordDocumentKeepsHeadingsListsTablesAndLinksInOrder) {
  SKIP_WITHOUT_SOFFICE();
  make("html", kReportHtml, "docx:MS Word 2007 XML", "docs/report.docx");
  std::string md = markdown_of("docs/report.docx", "Docx");
  // The pieces that end in a blank line tie down the end of a heading, and the joined ones, such
  // as the two bullets, demand that nothing stands between the items. The table piece includes the
  // rule after the first row, which serves as the header.
  expect_in_order(md, {"# Quarterly report\n\n", "Intro text before the lists, see [our site](https://example.com/).",
                       "## Sales\n\n", "- apples\n- pears", "1. first step\n2. second step",
                       "| Region | Amount |\n| --- | --- |\n| North | 12 |", "Closing words."});
}

TEST_F(OfficeReadTest, WorkbookGivesOneTablePerSheetAndSlidesOneSectionEach) {
  SKIP_WITHOUT_SOFFICE();
  make("csv", kSalesCsv, "xlsx", "sales.xlsx");
  std::string sheet = markdown_of("sales.xlsx", "Xlsx");
  // The sheet is called "input" because make() writes the source as input.csv and LibreOffice
  // names the sheet of a CSV file after the file.
  EXPECT_EQ(sheet, "## input\n\n| Region | Amount |\n| --- | --- |\n| North | 12 |\n| South | 7.5 |");

  make("fodp", kDeckFodp, "pptx:Impress MS PowerPoint 2007 XML", "deck.pptx");
  std::string deck = markdown_of("deck.pptx", "Pptx");
  // The first heading must end right after its number, and Roadmap follows as a paragraph of its
  // own. Speaker notes come under the slide they belong to, ahead of the next slide.
  expect_in_order(deck, {"## Slide 1\n\n", "Roadmap\n\n", "- Ship the reader\n- Measure it",
                         "### Notes\n\nMention the bench", "## Slide 2\n\n", "Second slide text"});
}

TEST_F(OfficeReadTest, WorkbookDatesAndTimesReadAsTheSheetShowsThemOnEitherDateBase) {
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) GTEST_SKIP() << "openpyxl missing";
  // Built-in format 14 (mm-dd-yy), custom ones, a duration, and numbers
  // whose formats hold date letters only as quoted text or a colour.
  for (const char* base : {"1900", "1904"}) {
    // The two bases lie 1,462 days apart, so one date is stored as two numbers: 2021-01-01 is
    // 44197 in the 1900 system and 42735 in the 1904 one. A reader that ignored the workbook's
    // base would be about four years off in one of the two rounds.
    SCOPED_TRACE(base);
    // The Python program stands in single quotes for the shell, so it can use double quotes alone.
    // The number format of F1 is therefore escaped twice, once for C++ and once for Python, and
    // arrives in the file as 0 "days".
    const std::string cmd =
        "/usr/bin/python3 -c 'import openpyxl,sys,datetime\n"
        "wb=openpyxl.Workbook()\n"
        "if sys.argv[2]==\"1904\": wb.epoch=openpyxl.utils.datetime.CALENDAR_MAC_1904\n"
        "ws=wb.active\n"
        "ws.append([datetime.date(2021,1,1),datetime.time(12,30),datetime.datetime(2021,1,1,12,30),"
        "datetime.date(2024,2,29),1.5,3,4])\n"
        "ws[\"D1\"].number_format=\"mm-dd-yy\"\n"
        "ws[\"E1\"].number_format=\"[h]:mm\"\n"
        "ws[\"F1\"].number_format=\"0 \\\"days\\\"\"\n"
        "ws[\"G1\"].number_format=\"[Red]0.0\"\n"
        "wb.save(sys.argv[1])' '" +
        (root_ / "dates.xlsx").string() + "' " + base;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Dates come out year first whatever the cell's format, as the mm-dd-yy cell shows. The 1.5
    // under [h]:mm is a duration of one and a half days, so 36 hours. The 3 and the 4 stay plain
    // numbers, although "days" and "[Red]" contain letters that mean parts of a date elsewhere in
    // a format.
    EXPECT_EQ(markdown_of("dates.xlsx", "Xlsx"),
              "## Sheet\n\n| 2021-01-01 | 12:30:00 | 2021-01-01 12:30:00 | 2024-02-29 | 36:00:00 | 3 | 4 |\n"
              "| --- | --- | --- | --- | --- | --- | --- |");
  }
}

// Fractions of a second as the format shows them, rounded to its digits
// (a rounding up carries into the minute and the day); LibreOffice shows
// 03:04.5, 36:00:00.12, 04.568 and 2021-01-02 00:00:00.0 for the same cells.
TEST_F(OfficeReadTest, WorkbookTimesShowTheFractionOfASecondTheirFormatAsks) {
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) GTEST_SKIP() << "openpyxl missing";
  // Cell values are days, hence the division by 86,400 seconds. 184.5 s is 3 min 4.5 s; 239.96 s
  // rounds at one digit to 240.0 and so carries into 00:04:00.0; 44197 plus 86,399.96 s rounds up
  // to midnight and shows the next day, 2021-01-02.
  const std::string cmd =
      "/usr/bin/python3 -c 'import openpyxl,sys\n"
      "wb=openpyxl.Workbook(); ws=wb.active\n"
      "cells=[(184.5/86400,\"mm:ss.0\"),(1.5+0.123/86400,\"[h]:mm:ss.00\"),(4.5678/86400,\"ss.000\"),"
      "((13*3600+245.6)/86400,\"h:mm:ss AM/PM\"),(239.96/86400,\"mm:ss.0\"),"
      "(44197+86399.96/86400,\"yyyy-mm-dd hh:mm:ss.0\")]\n"
      "for i,(v,f) in enumerate(cells,1): ws.cell(1,i,v).number_format=f\n"
      "wb.save(sys.argv[1])' '" +
      (root_ / "fractions.xlsx").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Hours and minutes are written even where the format asks for seconds alone, and the AM/PM cell
  // appears on the 24-hour clock. That cell has no fraction in its format, so 13:04:05.6 is
  // rounded to 13:04:06.
  EXPECT_EQ(markdown_of("fractions.xlsx", "Xlsx"),
            "## Sheet\n\n| 00:03:04.5 | 36:00:00.12 | 00:00:04.568 | 13:04:06 | 00:04:00.0 | 2021-01-02 00:00:00.0 |\n"
            "| --- | --- | --- | --- | --- | --- |");
}

// Every package part of root/rel with the prefixes spelled anew, at root/as.
void respell_package(const fs::path& root, const fs::path& rel, const fs::path& as,
                     const std::vector<std::pair<std::string, std::string>>& prefixes) {
  // Starting from a full copy keeps every entry that is not respelled, such as the .rels parts and
  // pictures. The original is the one opened for reading, so the copy can be rewritten afterwards.
  fs::copy_file(root / rel, root / as);
  auto zip = tools::ooxml::ZipReader::open(root / rel);
  ASSERT_TRUE(zip) << zip.error();
  std::vector<tools::ooxml::ZipEntryChange> changes;
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    auto info = zip->info(i);
    ASSERT_TRUE(info);
    // The .rels parts do not end in .xml and are passed over; their elements are addressed by
    // other rules than the document's prefixes.
    if (!info->name.ends_with(".xml")) continue;
    auto xml = zip->read_all(i);
    ASSERT_TRUE(xml);
    // The renamings run one after another on the same text, so a new prefix must not equal one
    // that a later pair renames. Names such as ns0 and ns1 keep clear of that.
    for (const auto& [from, to] : prefixes) *xml = respell(*xml, from, to);
    changes.push_back({info->name, std::move(*xml)});
  }
  ASSERT_TRUE(pennorak::testing::update_zip(root / as, changes));
}

// What the reader sees besides the body, and the same file with its
// prefixes renamed, as a writer of generic XML would save it.
TEST_F(OfficeReadTest, WordHeadersNotesCommentsAndPictureDescriptions) {
  SKIP_WITHOUT_SOFFICE();
  make("fodt", kNotesFodt, "docx:MS Word 2007 XML", "notes.docx");
  std::string md = markdown_of("notes.docx", "Docx");
  // The note labels are matched around their ids, because LibreOffice chooses those when it
  // exports. The endnote label has an "e" before its id, which keeps it apart from a footnote with
  // the same number.
  expect_in_order(md, {"Body starts here[^", "] and goes on[^e", "].\n\nWe sell forty apples a day.\n\n",
                       "[Image: A green square logo]\n\nClosing words.\n\n", "]: A footnote text.\n\n",
                       "]: An endnote text.\n\n", "## Page header\n\nAcme header line\n\n",
                       "## Page footer\n\nAcme footer line\n\n",
                       "## Comments\n\n- **Alice Reviewer** on \"forty apples\": Check this figure."});
  // Comments form the last section, so nothing may follow the text of the last one.
  EXPECT_TRUE(md.ends_with("Check this figure.")) << md;

  // The prefixes cover the text, the relationship ids, the drawing anchors and the pictures, so
  // headers, notes and image descriptions all depend on names being resolved by namespace.
  respell_package(root_, "notes.docx", "ns0.docx", {{"w", "ns0"}, {"r", "ns1"}, {"wp", "ns2"}, {"pic", "ns3"}});
  // Guards the comparison that follows: if the renaming had matched nothing, two equal files would
  // give equal Markdown and prove nothing.
  ASSERT_NE(read_file(root_ / "ns0.docx"), read_file(root_ / "notes.docx"));
  EXPECT_EQ(markdown_of("ns0.docx", "Docx"), md);
}

TEST_F(OfficeReadTest, SlideFooterDateAndPictureDescription) {
  SKIP_WITHOUT_SOFFICE();
  make("fodp", kFooterFodp, "pptx:Impress MS PowerPoint 2007 XML", "deck.pptx");
  std::string md = markdown_of("deck.pptx", "Pptx");
  // The picture is described by its svg:desc, "Sales rose in May", and its title "Chart" does not
  // appear. Footer and date get sections of their own after the slide's content instead of being
  // mixed into it.
  EXPECT_EQ(md, "## Slide 1\n\nRoadmap\n\n[Image: Sales rose in May]\n\n### Footer\n\nAcme confidential\n\n"
                "### Date\n\n18 March 2026");
  respell_package(root_, "deck.pptx", "ns0.pptx", {{"p", "ns0"}, {"a", "ns1"}, {"r", "ns2"}});
  // Equality with the first reading is enough here, since that one was just compared in full.
  EXPECT_EQ(markdown_of("ns0.pptx", "Pptx"), md);
}

TEST_F(OfficeReadTest, LegacyFilesAreReadThroughATemporaryConversion) {
  SKIP_WITHOUT_SOFFICE();
  make("html", kReportHtml, "doc:MS Word 97", "old.doc");
  make("csv", kSalesCsv, "xls:MS Excel 97", "old.xls");
  make("fodp", kDeckFodp, "ppt:MS PowerPoint 97", "old.ppt");
  // The format names the file that was asked for, Doc, Xls or Ppt, and not the format it passes
  // through on the way.
  expect_in_order(markdown_of("old.doc", "Doc"), {"# Quarterly report", "- apples", "| North | 12 |"});
  expect_in_order(markdown_of("old.xls", "Xls"), {"| Region | Amount |", "| South | 7.5 |"});
  expect_in_order(markdown_of("old.ppt", "Ppt"), {"## Slide 1", "Roadmap", "Ship the reader", "Mention the bench"});
  // Nothing of the conversions is left in the project.
  std::size_t entries = 0;
  // The iterator lists hidden names too, so a scratch folder would be counted. The three entries
  // are the three legacy files, since make() removes its own .src folder.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST_F(OfficeReadTest, PdfTextComesFromThePdfEngine) {
  SKIP_WITHOUT_SOFFICE();
  // The upper-case extension is deliberate: it is accepted for a PDF and reported as "pdf", while
  // notes.MD is refused in the test of text files.
  make("txt", "Annual\n\nRevenue grew strongly.\n", "pdf", "REPORT.PDF");
  std::string md = markdown_of("REPORT.PDF", "pdf");
  expect_in_order(md, {"Annual", "Revenue grew strongly."});

  make("html", "<html><body></body></html>", "pdf", "scan.pdf");
  // An empty page makes a valid PDF without any text. The reader answers with an error that says
  // so, instead of a success with empty Markdown.
  EXPECT_EQ(text(read("scan.pdf")), "execution error: PDF 未提取到文本（可能为扫描件或纯图片 PDF）");
}

TEST_F(OfficeReadTest, TextFilesAndUnsupportedNames) {
  // Carriage returns, runs of blanks, the blank before the line end and the final newline must all
  // come back unchanged: Markdown is handed on, not normalised.
  std::string notes = "# Notes\r\n\n  kept   as written \n";
  write_file(root_ / "notes.md", notes);
  write_file(root_ / "a.txt", "plain");
  write_file(root_ / "t.csv", "a,b\n1,2\n");
  // These two bytes are not UTF-8. They also open a UTF-16 text, but a plain text file gets no
  // such reading and is refused.
  write_file(root_ / "bad.txt", "\xff\xfe");
  write_file(root_ / "notes.MD", "x");
  write_file(root_ / "README", "x");
  write_file(root_ / "broken.docx", "not a zip");
  EXPECT_EQ(markdown_of("notes.md", "md"), notes);
  EXPECT_EQ(markdown_of("a.txt", "txt"), "plain");
  EXPECT_EQ(markdown_of("t.csv", "csv"), "a,b\n1,2\n");

  // The extension is quoted as written, so notes.MD is reported as '.MD', and README, which has
  // none, as '.'. The pattern is a run-time string, which fmt accepts through fmt::runtime.
  const std::string unsupported = "invalid args: unsupported format '.{}'; supported: docx, xlsx, pptx, doc, xls, ppt, pdf, md, csv";
  // The last two cases show that a path of the wrong type and arguments that are not an object get
  // the same answer as no path at all.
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
  // The rest of the message comes from the archive code, so the test holds on to its class alone.
  EXPECT_TRUE(text(broken).starts_with("execution error: ")) << text(broken);
}

// Goes on the root element of hand-written Word parts and binds both prefixes: w for the content,
// r for the ids that lead into the part's .rels file.
constexpr const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// Wraps the entries in the namespace of package relationships, unprefixed, which is why respelling
// w and r can leave these parts alone.
std::string rels(const std::string& body) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + body +
         "</Relationships>";
}
// Values are pasted in unescaped, so they must already be fit for an XML attribute. Without
// `external` the target is a path inside the package, read relative to the folder of the part that
// owns the relationship; with it, the target is an outside address.
std::string rel(const std::string& id, const std::string& type, const std::string& target, bool external = false) {
  return "<Relationship Id=\"" + id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
         type + "\" Target=\"" + target + "\"" + (external ? " TargetMode=\"External\"" : "") + "/>";
}

// A row of a sheet ends at its last value: one value far out at XFD makes
// that row long, not every row.
TEST_F(OfficeReadTest, WorkbookRowsEndAtTheirLastValue) {
  std::string rows;
  for (int r = 1; r <= 1000; ++r) {
    // Two cells per row, so an ordinary row reads as "| 2 | 1 |".
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\"><v>1</v></c>", r);
    // XFD is column 16,384, the last one a sheet can have. An empty column takes three characters
    // and a column of the rule six, so header, rule and row 500 come to about 49, 98 and 49 KB and
    // fit under the limit of 256 KiB checked at the end. Padding all thousand rows would take some
    // 49 MB.
    if (r == 500) rows += "<c r=\"XFD500\"><v>9</v></c>";
    rows += "</row>";
  }
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  package("far.xlsx",
          {{"_rels/.rels", rels(rel("r1", "officeDocument", "xl/workbook.xml"))},
           {"xl/_rels/workbook.xml.rels", rels(rel("rS", "worksheet", "worksheets/sheet1.xml"))},
           {"xl/workbook.xml", "<workbook " + ns + " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                               "relationships\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rS\"/></sheets></workbook>"},
           {"xl/worksheets/sheet1.xml", "<worksheet " + ns + "><sheetData>" + rows + "</sheetData></worksheet>"}});
  const std::string md = markdown_of("far.xlsx", "Xlsx");
  EXPECT_NE(md.find("\n| 2 | 1 |\n| 3 | 1 |\n"), std::string::npos);
  // Points at the newline before row 500, so the search for the next newline has to start one
  // further on.
  const std::size_t far = md.find("\n| 500 | 1 |");
  ASSERT_NE(far, std::string::npos);
  // That next newline ends row 500. The five characters before it and the newline itself must be
  // the far value in its closing cell.
  EXPECT_EQ(md.substr(md.find('\n', far + 1) - 5, 6), "| 9 |\n");
  EXPECT_TRUE(md.ends_with("\n| 1000 | 1 |"));
  // The header and the line under it span every column, as a table needs;
  // the other rows only their own.
  EXPECT_LT(md.size(), 256u << 10);
}

// What a hand-written package shows that a LibreOffice export does not
// reliably: footnotes, style inheritance, nested numbering, tracked
// deletions, text boxes and escaped text.
TEST_F(OfficeReadTest, WordDetailsFromAHandWrittenPackage) {
  // The Chapter style has no heading level of its own: it is based on H2, whose name is "heading
  // 2", and so the paragraph becomes a second-level heading. The deleted word "gone" must not show
  // up anywhere.
  std::string p = "<w:p><w:pPr><w:pStyle w:val=\"Chapter\"/></w:pPr><w:r><w:t>Chapter &amp; verse</w:t></w:r></w:p>"
                  "<w:p><w:r><w:t xml:space=\"preserve\">See </w:t></w:r><w:hyperlink r:id=\"rLink\"><w:r><w:t>docs"
                  "</w:t></w:r></w:hyperlink><w:r><w:t>.</w:t></w:r><w:r><w:footnoteReference w:id=\"2\"/></w:r>"
                  "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>";
  // The items share list 5, which leads to abstract list 9: decimal numbers on level 0 and bullets
  // on level 1.
  auto item = [](int lvl, const char* t) {
    return fmt::format("<w:p><w:pPr><w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"5\"/></w:numPr></w:pPr>"
                       "<w:r><w:t>{}</w:t></w:r></w:p>", lvl, t);
  };
  // The nested bullets do not disturb the outer count, so the items read 1, two indented bullets,
  // then 2.
  p += item(0, "one") + item(1, "one.a") + item(1, "one.b") + item(0, "two");
  // The box sits in a run of the paragraph that says Outer. Its text becomes a paragraph of its
  // own and is put before the one that holds it.
  p += "<w:p><w:r><w:t>Outer</w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>Boxed</w:t></w:r></w:p>"
       "</w:txbxContent></w:pict></w:r></w:p>";
  // A pipe inside a cell would end the column, so it is escaped; two paragraphs in one cell are
  // joined by a break tag because a table row has to stay on one line. The cell without text still
  // takes its column.
  p += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a|b</w:t></w:r></w:p><w:p><w:r><w:t>line 2</w:t></w:r></w:p></w:tc>"
       "<w:tc><w:p/></w:tc></w:tr></w:tbl>";
  // The relationship types tell the reader which part is which. The separator footnote with id -1
  // is a drawing aid of Word's and must not appear; the real note keeps its id 2 as its label,
  // loses the blank before its text and is printed at the end.
  std::map<std::string, std::string> parts = {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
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
                        "xml:space=\"preserve\"> A note.</w:t></w:r></w:p></w:footnote></w:footnotes>", kW)}};
  // Names are matched by namespace, whatever prefixes the writer chose.
  struct Spelling {
    // The three rounds use the usual prefixes, invented ones, and no prefix at all on the elements
    // of the main namespace.
    std::string w, r;
  } spellings[] = {{"w", "r"}, {"ns0", "ns1"}, {"", "r"}};
  for (const auto& sp : spellings) {
    SCOPED_TRACE("prefix '" + sp.w + "'");
    // Each round starts again from the parts as written, because respell looks for the original
    // prefixes.
    auto respelled = parts;
    for (auto& [name, xml] : respelled)
      if (!name.ends_with(".rels")) xml = respell(respell(xml, "w", sp.w), "r", sp.r);
    package("d.docx", respelled);
    // One expected text serves the three spellings, so a difference can come from nothing but the
    // prefixes.
    EXPECT_EQ(markdown_of("d.docx", "Docx"),
            "## Chapter & verse\n\n"
            "See [docs](https://x.test/a?b=1).[^2]\n\n"
            "1. one\n  - one.a\n  - one.b\n2. two\n\n"
            "Boxed\n\nOuter\n\n"
            "| a\\|b<br>line 2 |  |\n| --- | --- |\n\n"
            "[^2]: A note.");
  }
}

// Items are numbered as Word and LibreOffice show them: from the level's
// start, on across interruptions and across the instances of one abstract
// list, restarted where an instance overriding the start is first used.
TEST_F(OfficeReadTest, WordListNumbersFollowStartsOverridesAndRestarts) {
  // The list number is a parameter here, since the test moves between four instances of a single
  // abstract list.
  auto item = [](const char* num, int lvl, const char* t) {
    return fmt::format("<w:p><w:pPr><w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"{}\"/></w:numPr></w:pPr>"
                       "<w:r><w:t>{}</w:t></w:r></w:p>", lvl, num, t);
  };
  auto para = [](const char* t) { return fmt::format("<w:p><w:r><w:t>{}</w:t></w:r></w:p>", t); };
  // The counter belongs to the abstract list. It starts at 2, so Foo and Bar are 2 and 3 and Baz,
  // after the interruption, 4. Instance 2 overrides the start and jumps to 10, then 11. Instance 3
  // overrides nothing and goes on with 12, and going back to instance 1 gives 13. Instance 4
  // replaces the level by a bullet and shows no number.
  std::string body = item("1", 0, "Foo") + item("1", 0, "Bar") + item("1", 1, "Sub") + para("Interruption") +
                     item("1", 0, "Baz") + item("2", 0, "Ten") + item("2", 0, "Eleven") + para("x") +
                     item("3", 0, "Three") + item("1", 0, "Again") + item("4", 0, "Own") + item("4", 0, "Own 2");
  package("n.docx",
          {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
           {"word/_rels/document.xml.rels", rels(rel("rN", "numbering", "numbering.xml"))},
           {"word/document.xml", fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, body)},
           {"word/numbering.xml",
            fmt::format("<w:numbering {}><w:abstractNum w:abstractNumId=\"7\"><w:lvl w:ilvl=\"0\"><w:start "
                        "w:val=\"2\"/><w:numFmt w:val=\"decimal\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/>"
                        "<w:numFmt w:val=\"lowerLetter\"/></w:lvl></w:abstractNum>"
                        "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"7\"/></w:num>"
                        "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"7\"/><w:lvlOverride w:ilvl=\"0\">"
                        "<w:startOverride w:val=\"10\"/></w:lvlOverride></w:num>"
                        "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"7\"/></w:num>"
                        "<w:num w:numId=\"4\"><w:abstractNumId w:val=\"7\"/><w:lvlOverride w:ilvl=\"0\"><w:lvl "
                        "w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/></w:lvl></w:lvlOverride>"
                        "</w:num></w:numbering>", kW)}});
  EXPECT_EQ(markdown_of("n.docx", "Docx"),
            "2. Foo\n3. Bar\n  a. Sub\n\nInterruption\n\n4. Baz\n10. Ten\n11. Eleven\n\nx\n\n12. Three\n13. Again\n"
            "- Own\n- Own 2");

  // A list pandoc writes to start at 2, and one that goes on after a paragraph.
  if (std::system("command -v pandoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "pandoc is not installed";
  // The Markdown goes through Word and back. Apart from the newline at the end it must return
  // unchanged, with the start at 2 kept and the count carried over the paragraph.
  write_file(root_ / "l.md", "2. Foo\n3. Bar\n\nInterruption\n\n4. Baz\n");
  ASSERT_EQ(std::system(("pandoc '" + (root_ / "l.md").string() + "' -o '" + (root_ / "l.docx").string() + "'").c_str()), 0);
  EXPECT_EQ(markdown_of("l.docx", "Docx"), "2. Foo\n3. Bar\n\nInterruption\n\n4. Baz");
}

// The lines of a text, each without the blanks around it, empty ones left out.
std::vector<std::string> trimmed_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The comparison includes the end of the text, so a last line without a newline is still taken;
  // after it `at` lies past the end and the loop stops.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // A text export can begin with a UTF-8 byte order mark. It has to go before trimming, as it is
    // not among the blanks and would stay glued to the first label.
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    // A line of blanks alone has no first character to find and is dropped, so the spacing between
    // paragraphs plays no part when two texts are compared.
    std::size_t a = line.find_first_not_of(" \t\r"), b = line.find_last_not_of(" \t\r");
    if (a != std::string::npos) out.push_back(line.substr(a, b - a + 1));
    at = end + 1;
  }
  return out;
}

// Each level's label is its level text with the numbers in their formats,
// as LibreOffice's text export shows them: one item in each format at each
// of many numbers, and level texts of several places and words.
TEST_F(OfficeReadTest, WordListLabelsReadAsLibreOfficeShowsThem) {
  SKIP_WITHOUT_SOFFICE();
  // The last name is no format at all, which puts the fallback for unknown formats to the same
  // comparison.
  const std::vector<std::string> formats = {
      "decimal", "decimalZero", "upperRoman", "lowerRoman", "upperLetter", "lowerLetter", "ordinal", "cardinalText",
      "ordinalText", "chicago", "ideographDigital", "japaneseCounting", "aiueo", "iroha", "japaneseLegal",
      "decimalEnclosedCircle", "aiueoFullWidth", "irohaFullWidth", "ganada", "chosung", "decimalEnclosedCircleChinese",
      "ideographEnclosedCircle", "ideographTraditional", "ideographZodiac", "taiwaneseCounting",
      "ideographLegalTraditional", "taiwaneseCountingThousand", "chineseCounting", "chineseLegalSimplified",
      "chineseCountingThousand", "koreanDigital", "koreanCounting", "koreanLegal", "koreanDigital2", "russianLower",
      "russianUpper", "hebrew1", "hebrew2", "arabicAlpha", "arabicAbjad", "thaiLetters", "noSuchFormat"};
  // Counting to 28 runs past the 26 Latin letters, so the doubling of letters after z is included;
  // the larger values bring zeros inside a number and the steps at a hundred and a thousand.
  std::vector<int> values;
  for (int v = 1; v <= 28; ++v) values.push_back(v);
  for (int v : {52, 99, 100, 101, 110, 111, 999, 1000, 1001, 1010, 2024}) values.push_back(v);
  // Where a set runs out LibreOffice goes on in ways of its own.
  const std::map<std::string, int> last = {{"russianUpper", 29}, {"hebrew1", 999}, {"thaiLetters", 41}};
  std::string abstract, nums, body;
  int num_id = 0;
  // Each item gets a list instance of its own whose override sets the start, so a single paragraph
  // can show any number wanted. One shared instance would count upwards and need thousands of
  // items to reach 2024.
  auto item = [&](int abstract_id, int lvl, std::optional<int> start, const std::string& text) {
    ++num_id;
    nums += fmt::format("<w:num w:numId=\"{}\"><w:abstractNumId w:val=\"{}\"/>", num_id, abstract_id);
    if (start) nums += fmt::format("<w:lvlOverride w:ilvl=\"{}\"><w:startOverride w:val=\"{}\"/></w:lvlOverride>", lvl, *start);
    nums += "</w:num>";
    body += fmt::format("<w:p><w:pPr><w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"{}\"/></w:numPr></w:pPr>"
                        "<w:r><w:t>{}</w:t></w:r></w:p>", lvl, num_id, text);
  };
  // One abstract list per format, with the format's index as its id. The label text puts the
  // number in square brackets, so 4 in lowerRoman reads "[iv] lowerRoman 4", and a mismatch names
  // its own format and value.
  for (std::size_t f = 0; f < formats.size(); ++f) {
    abstract += fmt::format("<w:abstractNum w:abstractNumId=\"{}\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/>"
                            "<w:numFmt w:val=\"{}\"/><w:lvlText w:val=\"[%1]\"/></w:lvl></w:abstractNum>", f, formats[f]);
    // A format listed in `last` stops at its limit: hebrew1 takes part up to 999 and leaves out
    // 1000 and above, while formats not listed go through every value.
    for (int v : values)
      if (!last.contains(formats[f]) || v <= last.at(formats[f])) item(static_cast<int>(f), 0, v, formats[f] + " " + std::to_string(v));
  }
  // Levels whose texts show the numbers of the levels above, in their own formats.
  const int multi = static_cast<int>(formats.size());
  // Level 2 shows the numbers of levels 0 and 1 in the formats of those levels, so Chinese, Latin
  // and Roman forms meet in one label. The isLgl mark on level 3 turns each number of its label
  // into a decimal: "1.2.1" where the formats would give "A.ii.1".
  abstract += fmt::format(
      "<w:abstractNum w:abstractNumId=\"{}\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"3\"/><w:numFmt w:val=\"chineseCounting\"/>"
      "<w:lvlText w:val=\"第%1章\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/><w:numFmt w:val=\"upperLetter\"/>"
      "<w:lvlText w:val=\"(%2)\"/></w:lvl><w:lvl w:ilvl=\"2\"><w:start w:val=\"1\"/><w:numFmt w:val=\"lowerRoman\"/>"
      "<w:lvlText w:val=\"%1.%2.%3.\"/></w:lvl><w:lvl w:ilvl=\"3\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/>"
      "<w:isLgl/><w:lvlText w:val=\"%2.%3.%4\"/></w:lvl></w:abstractNum>", multi);
  // Unlike the items above, these paragraphs share one instance, because their numbers have to
  // follow from one another. The id is raised once here and then used by the loop.
  nums += fmt::format("<w:num w:numId=\"{}\"><w:abstractNumId w:val=\"{}\"/></w:num>", ++num_id, multi);
  // The order exercises the restarts. Part 2 follows A and becomes B; chapter 2 moves from 3 to 4
  // and resets the levels below; "deep" then jumps from level 0 to level 2, so the skipped level 1
  // counts as its start and the label is 四.A.i.
  for (auto [lvl, text] : {std::pair{0, "chapter"}, {1, "part"}, {2, "point"}, {2, "point 2"}, {3, "legal"},
                           {1, "part 2"}, {0, "chapter 2"}, {2, "deep"}}) {
    body += fmt::format("<w:p><w:pPr><w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"{}\"/></w:numPr></w:pPr>"
                        "<w:r><w:t>{}</w:t></w:r></w:p>", lvl, num_id, text);
  }
  package("labels.docx",
          {{"[Content_Types].xml",
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
            "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
            "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/><Override PartName=\"/word/"
            "numbering.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"
            "\"/></Types>"},
           {"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
           {"word/_rels/document.xml.rels", rels(rel("rN", "numbering", "numbering.xml"))},
           {"word/document.xml", fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, body)},
           {"word/numbering.xml", fmt::format("<w:numbering {}>{}{}</w:numbering>", kW, abstract, nums)}});
  // LibreOffice has to open this hand-written package as well, so it carries the
  // [Content_Types].xml that the packages read by the tools alone do without.
  ASSERT_TRUE(soffice_convert("labels.docx", "txt:Text", "labels.txt"));
  const auto ours = trimmed_lines(markdown_of("labels.docx", "Docx"));
  const auto theirs = trimmed_lines(read_file(root_ / "labels.txt"));
  // Stops the test when the line counts differ, since the loop indexes both lists with one
  // counter.
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // LibreOffice's text export leaves legal numbering out; Word shows it.
    if (ours[i].ends_with(" legal")) EXPECT_EQ(theirs[i], "A.ii.1 legal");
    else EXPECT_EQ(ours[i], theirs[i]);
  }
  // Fixed texts for the labels of several levels, which also state the result independently of the
  // installed LibreOffice.
  expect_in_order(markdown_of("labels.docx", "Docx"),
                  {"第三章 chapter", "(A) part", "三.A.i. point", "三.A.ii. point 2", "1.2.1 legal", "(B) part 2",
                   "第四章 chapter 2", "四.A.i. deep"});

  // Lists pandoc writes with letters, numerals and parentheses.
  if (std::system("command -v pandoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "pandoc is not installed";
  // Covers letters with a period, Roman numerals nested below them, letters in full parentheses
  // and numbers with a closing one.
  write_file(root_ / "fancy.md", "a. alpha\nb. beta\n\n   i. one\n   ii. two\n\n(A) upper\n(B) upper2\n\n"
                                 "1) x\n2) y\n   a) sub\n   b) sub2\n");
  ASSERT_EQ(std::system(("pandoc '" + (root_ / "fancy.md").string() + "' -o '" + (root_ / "fancy.docx").string() + "'").c_str()), 0);
  ASSERT_TRUE(soffice_convert("fancy.docx", "txt:Text", "fancy.txt"));
  EXPECT_EQ(trimmed_lines(markdown_of("fancy.docx", "Docx")), trimmed_lines(read_file(root_ / "fancy.txt")));
  // The indentation was trimmed away in the comparison above, so the two blanks before each nested
  // item are checked here.
  expect_in_order(markdown_of("fancy.docx", "Docx"), {"a. alpha", "b. beta", "  i. one", "  ii. two", "(A) upper",
                                                      "(B) upper2", "1) x", "2) y", "  a) sub", "  b) sub2"});
}

// The Markdown reader and the table extractor read a cell's breaks and
// hyphens alike: LibreOffice writes the hyphens, a page break is hand-set.
TEST_F(OfficeReadTest, WordCellBreaksAndHyphensReadAlikeInBothReaders) {
  SKIP_WITHOUT_SOFFICE();
  // The first cell holds a non-breaking hyphen and the second a soft hyphen, which marks a place
  // where a word may be broken and normally stays invisible.
  make("html", "<html><body><table border=1><tr><td>e\u2011mail</td><td>co\u00ADop</td></tr></table></body></html>",
       "docx:MS Word 2007 XML", "h.docx");
  package("b.docx", {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
                     {"word/document.xml",
                      fmt::format("<w:document {}><w:body><w:tbl><w:tr><w:tc><w:p><w:r><w:t>page</w:t>"
                                  "<w:br w:type=\"page\"/><w:t>next</w:t><w:br w:type=\"column\"/><w:t>col</w:t>"
                                  "</w:r></w:p></w:tc></w:tr></w:tbl><w:p><w:r><w:t>before</w:t><w:br "
                                  "w:type=\"page\"/><w:t>after</w:t></w:r></w:p></w:body></w:document>", kW)}});
  // The non-breaking hyphen is kept as its own character and the soft one disappears, leaving
  // "coop".
  EXPECT_EQ(markdown_of("h.docx", "Docx"), "| e\u2011mail | coop |\n| --- | --- |");
  // Page and column breaks become break tags inside a cell, where a newline would end the row, and
  // a plain newline in running text.
  EXPECT_EQ(markdown_of("b.docx", "Docx"), "| page<br>next<br>col |\n| --- |\n\nbefore\nafter");
  // The extractor puts each field in quotes, so a break inside a cell can stay a real newline.
  // Both rounds write csv/table_0.csv, so the file is compared before the next call replaces it.
  for (const auto& [docx, csv] : {std::pair{"h.docx", "\"e\u2011mail\",\"coop\"\n"}, {"b.docx", "\"page\nnext\ncol\"\n"}}) {
    auto r = call(tools::docx_extract_table_spec(), {{"path", docx}, {"out_dir", "csv"}});
    ASSERT_TRUE(r) << text(r);
    EXPECT_EQ(read_file(root_ / "csv/table_0.csv"), csv) << docx;
  }
}

// A main part that is not text is refused by every reader of it, with the
// text the file readers give, whatever form the bytes take.
TEST_F(OfficeReadTest, WordMainPartThatIsNotTextIsRefusedByEveryReader) {
  // The prefix stops inside an open text element in a table cell, so the bytes of each case land
  // where both the Markdown reader and the table extractor would look for text.
  const std::string body = fmt::format("<w:document {}><w:body><w:tbl><w:tr><w:tc><w:p><w:r><w:t>", kW);
  const std::string tail = "</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:body></w:document>";
  std::string utf16 = "\xFF\xFE";
  // Writes UTF-16 with the low byte first by adding a zero byte after each character, which is
  // right for ASCII alone; the document used here has nothing else.
  for (char c : body + "x" + tail) utf16 += std::string{c, '\0'};
  // C0 AF spells a slash in two bytes where one is required, ED A0 80 encodes half of a surrogate
  // pair, and the last case leaves one byte over after whole UTF-16 units. Some literals are split
  // because a letter such as "c" or "b" after a hex escape would be read as another of its digits.
  const std::pair<const char*, std::string> cases[] = {
      {"invalid", body + "ab\xFF\xFE" "cd" + tail},
      {"lone continuation", body + "a\x80" "b" + tail},
      {"over-long", body + "\xC0\xAF" + tail},
      {"surrogate", body + "\xED\xA0\x80" + tail},
      {"odd UTF-16", utf16 + "<"},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    package("bad.docx", {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
                         {"word/document.xml", bytes}});
    EXPECT_EQ(text(call(tools::docx_extract_table_spec(), {{"path", "bad.docx"}, {"out_dir", "csv"}})),
              "execution error: stream did not contain valid UTF-8");
    // The refusal has to come before any output is written, so no table file may be left behind.
    EXPECT_FALSE(fs::exists(root_ / "csv/table_0.csv"));
    auto md = read("bad.docx");
    EXPECT_EQ(text(md), "execution error: stream did not contain valid UTF-8");
    // The style check is called directly, not as a tool, and must give the same wording.
    auto lint = tools::lint_docx_file(root_ / "bad.docx");
    ASSERT_FALSE(lint);
    EXPECT_EQ(lint.error().text(), "execution error: stream did not contain valid UTF-8");
  }
  // Whole UTF-16 is text.
  package("w16.docx", {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
                       {"word/document.xml", utf16}});
  EXPECT_EQ(markdown_of("w16.docx", "Docx"), "| x |\n| --- |");
}

// Comment anchors across paragraphs and past their length limit, comments
// without range or author, a prefix bound elsewhere inside one element, and
// the headers each section shows.
TEST_F(OfficeReadTest, WordCommentsAndPageHeadersEdgeCases) {
  std::string long_text = "x";  // then é, two bytes each, so that byte 200 falls inside one
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";
  // Comment 1 opens in one paragraph and closes in the next, comment 2 has a reference and no
  // range, and comment 3 covers the long text. In the fourth paragraph one run binds the prefix w
  // to another namespace, so its text is not Word text and is left out, while the run after it
  // counts again.
  std::string body =
      "<w:p><w:commentRangeStart w:id=\"1\"/><w:r><w:t>first para</w:t></w:r></w:p><w:p><w:r><w:t>second</w:t>"
      "</w:r><w:commentRangeEnd w:id=\"1\"/><w:r><w:commentReference w:id=\"2\"/></w:r></w:p>"
      "<w:p><w:commentRangeStart w:id=\"3\"/><w:r><w:t>" + long_text + "</w:t></w:r><w:commentRangeEnd w:id=\"3\"/>"
      "</w:p><w:p><w:r><w:t>kept</w:t></w:r><w:r xmlns:w=\"urn:other\"><w:t>dropped</w:t></w:r><w:r><w:t "
      "xml:space=\"preserve\"> after</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:sectPr><w:headerReference w:type=\"first\" r:id=\"rH3\"/><w:headerReference "
      "w:type=\"default\" r:id=\"rH2\"/><w:titlePg/></w:sectPr></w:pPr></w:p>"
      "<w:sectPr><w:headerReference w:type=\"first\" r:id=\"rH1\"/><w:headerReference w:type=\"default\" "
      "r:id=\"rH2\"/><w:footerReference w:type=\"even\" r:id=\"rF\"/></w:sectPr>";
  // Serves headers and footers alike: the caller names the root element, which is used for the
  // opening and the closing tag.
  auto hdr = [](const char* root, const char* text) {
    return fmt::format("<w:{} {}><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:{}>", root, kW, text, root);
  };
  // The pattern opens the first paragraph and leaves it open, so `paras` must close it and may add
  // further whole paragraphs.
  auto comment = [](const char* attrs, const char* paras) {
    return fmt::format("<w:comment {}><w:p><w:r><w:annotationRef/></w:r>{}</w:comment>", attrs, paras);
  };
  package("c.docx",
          {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
           {"word/_rels/document.xml.rels",
            rels(rel("rC", "comments", "comments.xml") + rel("rH1", "header", "h1.xml") + rel("rH2", "header", "h2.xml") +
                 rel("rH3", "header", "h3.xml") + rel("rF", "footer", "f.xml"))},
           {"word/document.xml", fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, body)},
           {"word/h1.xml", hdr("hdr", "Unused first head")},
           {"word/h2.xml", hdr("hdr", "Running head")},
           {"word/h3.xml", hdr("hdr", "Cover head")},
           {"word/f.xml", hdr("ftr", "Even foot")},
           {"word/comments.xml",
            fmt::format("<w:comments {}>{}{}{}</w:comments>", kW,
                        comment("w:id=\"1\" w:author=\"Ann\"",
                                "<w:r><w:t>Spans two.</w:t></w:r></w:p><w:p><w:r><w:t>Second para.</w:t></w:r></w:p>"),
                        comment("w:id=\"2\" w:author=\"Bob\"", "<w:r><w:t>Point note.</w:t></w:r></w:p>"),
                        comment("w:id=\"3\"", "<w:r><w:t>Long.</w:t></w:r></w:p>"))}});
  // The first section sets titlePg, so its first-page header is shown; the last one names a
  // first-page header without that mark, and "Unused first head" stays out. The running head
  // belongs to both sections and is printed once. Quotes and comments across paragraphs are joined
  // by a blank. The long quote would be cut at 200 bytes, but that splits an é, so it ends at 199.
  EXPECT_EQ(markdown_of("c.docx", "Docx"),
            "first para\n\nsecond\n\n" + long_text + "\n\nkept after\n\n"
            "## Page header (first page)\n\nCover head\n\n## Page header\n\nRunning head\n\n"
            "## Page footer (even pages)\n\nEven foot\n\n"
            "## Comments\n\n- **Ann** on \"first para second\": Spans two. Second para.\n- **Bob**: Point note.\n"
            "- On \"" + long_text.substr(0, 199) + "…\": Long.");
}

// Twenty thousand comment ranges left open over a megabyte of text: each
// keeps a short quote, so the read stays far inside a 1 GiB address space.
TEST_F(OfficeReadTest, ManyOpenCommentRangesStayBounded) {
  // The ranges get the ids 0 to 19,999 and no end marks. Just one comment exists, with id 7, so
  // one quote is printed while the reader has to follow every range. A full copy of the text for
  // each would need about 20 GB; 200 bytes each come to 4 MB.
  std::string body = "<w:p>";
  for (int i = 0; i < 20000; ++i) body += fmt::format("<w:commentRangeStart w:id=\"{}\"/>", i);
  body += "<w:r><w:t>" + std::string(1 << 20, 'a') + "</w:t></w:r></w:p>";
  package("open.docx",
          {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
           {"word/_rels/document.xml.rels", rels(rel("rC", "comments", "comments.xml"))},
           {"word/document.xml", fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, body)},
           {"word/comments.xml", fmt::format("<w:comments {}><w:comment w:id=\"7\"><w:p><w:r><w:t>Why?</w:t></w:r>"
                                             "</w:p></w:comment></w:comments>", kW)}});
  // The read runs under the limits of run_bounded, and the end of the Markdown is enough for the
  // check, so no more than 300 bytes are handed back.
  std::string tail = run_bounded([&] {
    auto md = tools::read_office_as_markdown(root_ / "open.docx");
    if (!md) return "error: " + md.error().text();
    return md->substr(md->size() - std::min<std::size_t>(md->size(), 300));
  });
  // A range that is never closed still yields a quote: the first 200 bytes after its start, then
  // an ellipsis.
  EXPECT_TRUE(tail.ends_with("## Comments\n\n- On \"" + std::string(200, 'a') + "…\": Why?")) << tail;
}

TEST_F(OfficeReadTest, LinksStayBoundedHoweverManyLongOrNested) {
  // The three documents share these relationships: one target of a mebibyte and one short one. The
  // long target is stored once in the package, but would be written out for every link that uses
  // it.
  const std::string doc_rels = rels(rel("rL", "hyperlink", "https://x.test/" + std::string(1 << 20, 'a'), true) +
                                    rel("rS", "hyperlink", "https://x.test/s", true));
  auto docx = [&](const std::string& name, const std::string& body) {
    package(name, {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
                   {"word/_rels/document.xml.rels", doc_rels},
                   {"word/document.xml", fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, body)}});
  };
  const std::string link = "<w:r><w:t>x</w:t></w:r>";
  auto links = [&](const char* id, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("<w:hyperlink r:id=\"{}\">{}</w:hyperlink>", id, link);
    return out;
  };
  // 2,000 links to one target of 1 MiB: 2 GB of Markdown from 100 KB.
  std::string repeated;
  for (int i = 0; i < 2000; ++i) repeated += "<w:p>" + links("rL", 1) + "</w:p>";
  docx("long.docx", repeated);
  // 100,000 links in one paragraph, and links 20,000 deep: each is wrapped
  // in place, never by copying the paragraph or the label again.
  docx("many.docx", "<w:p>" + links("rS", 100000) + "</w:p>");
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "<w:hyperlink r:id=\"rS\">";
  nested += link;
  for (int i = 0; i < 20000; ++i) nested += "</w:hyperlink>";
  docx("nested.docx", "<w:p>" + nested + "</w:p>");
  // The three sizes are gathered in one bounded run, so a single document that needs too much
  // memory fails the test. The nested document is read a second time to show its text as well as
  // its length.
  std::string out = run_bounded([&] {
    std::string s;
    for (const char* name : {"long.docx", "many.docx", "nested.docx"}) {
      auto md = tools::read_office_as_markdown(root_ / name);
      s += md ? fmt::format("{} bytes", md->size()) : md.error().text();
      s += '\n';
    }
    auto nested_md = tools::read_office_as_markdown(root_ / "nested.docx");
    return s + (nested_md ? *nested_md : std::string());
  }, 1ull << 30, 60);
  // The ceiling is 64 MiB, which links to the long target pass long before the two-thousandth. One
  // short link is 21 bytes, so 100,000 of them in one paragraph make 2,100,000. The 20,000 nested
  // links with the same target collapse into a single one of 21 bytes.
  EXPECT_EQ(out,
            "execution error: the links of word/document.xml repeat their targets past 67108864 bytes, more than a "
            "document's Markdown may hold; refusing to read a likely bomb\n2100000 bytes\n21 bytes\n[x](https://x.test/s)");
}

// A small file whose comment part is padded to 100 MiB: the padding lifts
// no bound. Links to a long target after it, and text past the ceiling,
// are refused within a fixed amount of memory, naming the part; a large
// ordinary document still reads.
TEST_F(OfficeReadTest, APaddedCommentPartIsBoundByTheAnswersCeilingNotByItsOwnSize) {
  const std::string doc_rels = rels(rel("rC", "comments", "comments.xml"));
  // The comment part has a relationship file of its own, and the id rL used in a comment is looked
  // up there, not among those of the main document.
  const std::string comment_rels = rels(rel("rL", "hyperlink", "https://x.test/" + std::string(1 << 20, 'a'), true));
  auto docx = [&](const std::string& name, const std::string& body, const std::string& comments) {
    package(name, {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
                   {"word/_rels/document.xml.rels", doc_rels},
                   {"word/_rels/comments.xml.rels", comment_rels},
                   {"word/document.xml", fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, body)},
                   {"word/comments.xml", fmt::format("<w:comments {}><w:comment w:id=\"1\">{}</w:comment></w:comments>",
                                                     kW, comments)}});
  };
  const std::string body =
      "<w:p><w:commentRangeStart w:id=\"1\"/><w:r><w:t>Note</w:t></w:r><w:commentRangeEnd w:id=\"1\"/></w:p>";
  // 100 MiB that packs about 350 times, within what the archive reader
  // lets a part expand: runs of one character after a few random letters.
  std::uint32_t seed = 1;
  // The generator starts from a fixed seed and its unsigned arithmetic wraps by definition, so the
  // same bytes are made on each run. The fill character is the caller's choice: blanks for the XML
  // comment, letters for the text.
  auto padding = [&](char fill) {
    std::string out;
    out.reserve((100 << 20) + 4096);
    while (out.size() < (100u << 20)) {
      for (int i = 0; i < 6; ++i) out += static_cast<char>('a' + (seed = seed * 1103515245 + 12345) % 26);
      out.append(4096, fill);
    }
    return out;
  };
  // 100 MiB of padding the reader passes over, then 2,000 links.
  std::string links = "<w:p><w:r><w:t>x</w:t></w:r></w:p><!-- " + padding(' ') + " -->";
  // Each of these links would repeat a target of a mebibyte, about 2 GB in all, from a part whose
  // visible text is tiny.
  for (int i = 0; i < 2000; ++i) links += "<w:p><w:hyperlink r:id=\"rL\"><w:r><w:t>x</w:t></w:r></w:hyperlink></w:p>";
  docx("links.docx", body, links);
  // 100 MiB of comment text.
  docx("text.docx", body, "<w:p><w:r><w:t>" + padding('a') + "</w:t></w:r></w:p>");
  // 16 MiB of words in paragraphs of about 2 KiB: read whole.
  static constexpr const char* kWords[] = {"report ", "revenue ", "quarter ", "growth ", "region ", "market ",
                                           "product ", "customer ", "budget ", "forecast ", "risk ", "margin "};
  std::string large;
  std::size_t words = 0;
  while (words < (16u << 20)) {
    std::string para;
    while (para.size() < 2048) para += kWords[(seed = seed * 1103515245 + 12345) >> 16 & 7];
    // Counts the bytes of text without their markup. The Markdown must contain all of them, which
    // gives the check below a lower bound that does not depend on how paragraphs are separated.
    words += para.size();
    large += "<w:p><w:r><w:t>" + para + "</w:t></w:r></w:p>";
  }
  docx("large.docx", large, "<w:p><w:r><w:t>ok</w:t></w:r></w:p>");
  std::string out = run_bounded([&] {
    std::string s;
    for (const char* name : {"links.docx", "text.docx", "large.docx"}) {
      auto md = tools::read_office_as_markdown(root_ / name);
      // "read whole" needs both signs: more bytes than the words alone, and the comment as the
      // last thing printed. That comment has neither author nor quoted range, so its line is just
      // the text.
      s += md ? (md->size() > words && md->ends_with("## Comments\n\n- ok") ? "read whole" : "cut short")
              : md.error().text();
      s += '\n';
    }
    return s;
  }, 1ull << 30, 60);
  // The first two refusals name word/comments.xml and differ in their reason, repeated targets in
  // one and plain text in the other. The third document holds 16 MiB of words, a quarter of the
  // ceiling, and is not affected.
  EXPECT_EQ(out,
            "execution error: the links of word/comments.xml repeat their targets past 67108864 bytes, more than a "
            "document's Markdown may hold; refusing to read a likely bomb\n"
            "execution error: the text of word/comments.xml passes 67108864 bytes, more than a document's Markdown may "
            "hold; refusing to read a likely bomb\n"
            "read whole\n");
}

// A cell spanning grid columns, a row leaving columns out before its first
// cell and a vertical merge keep every field under its column; spans that
// would pad a few bytes of table into gigabytes are refused.
TEST_F(OfficeReadTest, MergedWordCellsKeepTheirColumnsAndBoundlessSpansAreRefused) {
  auto docx = [&](const std::string& name, const std::string& body) {
    package(name, {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
                   {"word/document.xml", fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, body)}});
  };
  // Leaves the properties element out when there is nothing to put in it, so ordinary cells have
  // the shape a writer would give them.
  auto tc = [](const std::string& props, const std::string& text) {
    return "<w:tc>" + (props.empty() ? "" : "<w:tcPr>" + props + "</w:tcPr>") + "<w:p><w:r><w:t>" + text +
           "</w:t></w:r></w:p></w:tc>";
  };
  auto tr = [](const std::string& props, const std::string& cells) {
    return "<w:tr>" + (props.empty() ? "" : "<w:trPr>" + props + "</w:trPr>") + cells + "</w:tr>";
  };
  const std::string grid = "<w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>";
  // The rows try one thing each: a cell two columns wide, a plain row for comparison, a row that
  // starts one column in, and a merge that begins in one row and continues in the next.
  docx("merged.docx",
       "<w:tbl>" + grid + tr("", tc("<w:gridSpan w:val=\"2\"/>", "span") + tc("", "z")) +
           tr("", tc("", "a") + tc("", "b") + tc("", "c")) +
           tr("<w:gridBefore w:val=\"1\"/>", tc("", "q") + tc("", "r")) +
           tr("", tc("<w:vMerge w:val=\"restart\"/>", "v") + tc("", "m") + tc("", "n")) +
           tr("", tc("<w:vMerge/>", "") + tc("", "o") + tc("", "p")) + "</w:tbl>");
  auto md = tools::read_office_as_markdown(root_ / "merged.docx");
  ASSERT_TRUE(md) << md.error().text();
  // A spanning cell is followed by an empty one for the second column it covers. The skipped
  // column and the continued merge also appear as empty cells, so z, c, r, n and p all stand in
  // the third column.
  EXPECT_NE(md->find("| span |  | z |\n| --- | --- | --- |\n| a | b | c |\n|  | q | r |\n| v | m | n |\n|  | o | p |"),
            std::string::npos)
      << *md;

  // 4,000 rows of one cell spanning 16,384 columns, some 600 KB of XML.
  std::string rows;
  // 4,000 rows of 16,384 columns are about 65 million cells. At three characters for an empty one
  // that is close to 200 MB of Markdown, well past the ceiling of 64 MiB.
  for (int i = 0; i < 4000; ++i) rows += tr("", tc("<w:gridSpan w:val=\"16384\"/>", "x"));
  docx("spans.docx", "<w:tbl>" + rows + "</w:tbl>");
  // A row of 16,384 cells above 4,000 rows of one: padded to the widest.
  std::string wide;
  for (int i = 0; i < 16384; ++i) wide += "<w:tc/>";
  std::string narrow;
  // No cell here spans anything, yet the one wide row forces padding on the 4,000 narrow ones and
  // leads to the same number of cells. Bounding the span attribute alone would let this file
  // through.
  for (int i = 0; i < 4000; ++i) narrow += tr("", tc("", "y"));
  docx("padded.docx", "<w:tbl>" + tr("", wide) + narrow + "</w:tbl>");
  std::string out = run_bounded([&] {
    std::string s;
    for (const char* name : {"spans.docx", "padded.docx"}) {
      auto read = tools::read_office_as_markdown(root_ / name);
      s += (read ? "read" : read.error().text()) + "\n";
    }
    return s;
  }, 1ull << 30, 60);
  const std::string refusal =
      "execution error: the tables of word/document.xml come to more than 67108864 bytes with their merged and padded "
      "cells, more than a document's Markdown may hold; refusing to read a likely bomb\n";
  // Both files are refused with the same words, since the message speaks of merged and padded
  // cells together.
  EXPECT_EQ(out, refusal + refusal);
}

// A link per paragraph, each with a relationship of its own: every id is
// found by one probe, so 100,000 of them read in seconds (a scan of the
// list for each took minutes).
TEST_F(OfficeReadTest, ManyLinksWithTargetsOfTheirOwnReadInOnePassOverTheirRelationships) {
  constexpr int kLinks = 100000;
  std::string doc_rels, body;
  // Every paragraph has its own id and its own address, so no lookup can profit from the one
  // before it.
  for (int i = 0; i < kLinks; ++i) {
    doc_rels += rel(fmt::format("rL{}", i), "hyperlink", fmt::format("https://x.test/{}", i), true);
    body += fmt::format("<w:p><w:hyperlink r:id=\"rL{}\"><w:r><w:t>l{}</w:t></w:r></w:hyperlink></w:p>", i, i);
  }
  package("links.docx", {{"_rels/.rels", rels(rel("r1", "officeDocument", "word/document.xml"))},
                         {"word/_rels/document.xml.rels", rels(doc_rels)},
                         {"word/document.xml", fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, body)}});
  std::string tail = run_bounded([&] {
    auto md = tools::read_office_as_markdown(root_ / "links.docx");
    if (!md) return "error: " + md.error().text();
    return md->substr(md->size() - std::min<std::size_t>(md->size(), 200));
  }, 1ull << 30, 30);
  // The last two links are checked with their numbers, which shows that ids were matched to the
  // right targets up to the end and that the text was not cut off.
  EXPECT_TRUE(tail.ends_with("[l99998](https://x.test/99998)\n\n[l99999](https://x.test/99999)")) << tail;
}

// Placeholders and tables as slide programs write them.
TEST_F(OfficeReadTest, SlideTitlesPlaceholdersAndTables) {
  constexpr const char* ns = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                             "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                             "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  // The placeholder element decides how a shape is read, so it is passed in separately from the
  // paragraphs.
  auto sp = [](const char* ph, const std::string& paras) {
    return fmt::format("<p:sp><p:nvSpPr><p:nvPr>{}</p:nvPr></p:nvSpPr><p:txBody>{}</p:txBody></p:sp>", ph, paras);
  };
  // The title placeholder moves into the slide's heading with its escaped brackets restored. The
  // one with just an index is treated as body text, so its paragraphs become bullets and lvl="1"
  // indents the second. The slide number placeholder is left out, so no 7 appears.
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
  // Slides follow the order of the slide list in the presentation, not that of the relationships
  // or file names: b.xml comes first although a.xml is listed before it in the .rels part. A slide
  // without content still gets its heading, which keeps the numbering in step.
  EXPECT_EQ(markdown_of("t.pptx", "Pptx"), "## Slide 1: Plan <2025>\n\n- Goal\n  - Detail\n\n| k | v |\n| --- | --- |\n\n## Slide 2");
}

}  // namespace
}  // namespace pennorak::testing
