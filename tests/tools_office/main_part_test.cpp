/*
 * Checks that the tools find a package's main part through its relationships and not under a fixed
 * name. The path helpers are tested alone first. Then a document with a renamed main part goes
 * through lint, comment and validation, and a workbook with a second officeDocument relationship
 * goes through the check, read, describe, markdown and write tools. Both packages start as
 * LibreOffice output, so those tests are skipped without it. Within a test the steps build on each
 * other: the validator reads the folder that the comment tool has just changed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/moved_main_part.h"
#include "tools/data/describe.h"
#include "tools/data/excel.h"
#include "tools/office/office.h"
#include "tools/ooxml/comment.h"
#include "tools/ooxml/main_part.h"
#include "tools/ooxml/docx_style_lint.h"
#include "tools/ooxml/validate/mod.h"
#include "tools/ooxml/xlsx_check.h"
#include "tools/ooxml/zip_archive.h"
#include "tools_office/office_fixture.h"

namespace pennorak::testing {
namespace {

using nlohmann::json;
namespace ooxml = tools::ooxml;

constexpr const char* kOfficeDocument = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

class MainPartTest : public OfficeProject {
 protected:
  // Unzips root/rel into root/dir.
  void unzip(const fs::path& rel, const fs::path& dir) {
    // The -o makes unzip overwrite without asking; a prompt would leave the test waiting for
    // input.
    ASSERT_EQ(std::system(("unzip -q -o '" + (root_ / rel).string() + "' -d '" + (root_ / dir).string() + "'").c_str()), 0);
  }
};

TEST(MainPartNames, RelationshipsPartOfAPart) {
  EXPECT_EQ(ooxml::relationships_part("word/document.xml"), "word/_rels/document.xml.rels");
  EXPECT_EQ(ooxml::relationships_part("xl/sub/workbook.xml"), "xl/sub/_rels/workbook.xml.rels");
  EXPECT_EQ(ooxml::relationships_part("main.xml"), "_rels/main.xml.rels");
  // An empty part name stands for the package itself, whose relationships are in _rels/.rels, the
  // part the workbook test edits.
  EXPECT_EQ(ooxml::relationships_part(""), "_rels/.rels");
  EXPECT_EQ(ooxml::part_folder("word/document2.xml"), "word");
  EXPECT_EQ(ooxml::part_folder("main.xml"), "");
}

// A LibreOffice document whose main part is word/document2.xml: the
// comment tool, the validator and the style lint find it as the readers do.
TEST_F(MainPartTest, EveryDocumentToolFindsAMainPartNamedOtherwise) {
  SKIP_WITHOUT_SOFFICE();
  make("html", "<html><body><p>First paragraph</p><p>Second</p></body></html>", "docx:MS Word 2007 XML", "d.docx");
  ASSERT_TRUE(move_main_part(root_ / "d.docx", root_ / "moved.docx", "word", "document2.xml"));

  auto lint = tools::lint_docx_style(root_ / "moved.docx");
  ASSERT_TRUE(lint) << lint.error();
  // The unmoved document is the measure: renaming the main part must not change the lint result at
  // all.
  EXPECT_EQ(*lint, *tools::lint_docx_style(root_ / "d.docx"));

  unzip("moved.docx", "doc");
  auto added = call(tools::docx_comment_spec(),
                    {{"dir", "doc"}, {"paragraph_index", 1}, {"text", "Check"}, {"author", "Ann"}, {"id", 0}});
  ASSERT_TRUE(added) << text(added);
  EXPECT_NE(read_file(root_ / "doc/word/document2.xml").find("w:commentReference w:id=\"0\""), std::string::npos);
  EXPECT_NE(read_file(root_ / "doc/word/_rels/document2.xml.rels").find("Target=\"comments.xml\""), std::string::npos);
  // A tool that took the usual name for granted would create these two beside the real part, and
  // the checks above could still pass.
  EXPECT_FALSE(fs::exists(root_ / "doc/word/document.xml"));
  EXPECT_FALSE(fs::exists(root_ / "doc/word/_rels/document.xml.rels"));
  EXPECT_TRUE(ooxml::validate_package(root_ / "doc", std::nullopt, nullptr, nullptr));

  // The document rules read the main part: a reference to a comment that
  // is not there is found in it.
  std::string document = read_file(root_ / "doc/word/document2.xml");
  const std::string reference = "<w:commentReference w:id=\"0\"/>";
  ASSERT_NE(document.find(reference), std::string::npos);
  // The comment added above has the id 0, so a reference to 7 points to nothing. The folder was
  // valid before, which leaves this one edit as the cause of the failure.
  document.replace(document.find(reference), reference.size(), "<w:commentReference w:id=\"7\"/>");
  write_file(root_ / "doc/word/document2.xml", document);
  auto checked = ooxml::validate_package(root_ / "doc", std::nullopt, nullptr, nullptr);
  // Must stop the test on success, because error() may only be read from a failed result.
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().text().find("word/document2.xml [wml.comment.consistency"), std::string::npos)
      << checked.error().text();
}

// A workbook whose package relationships hold an External officeDocument
// relationship beside the real one, before it or after it.
TEST_F(MainPartTest, WorkbookToolsTakeTheFirstInternalOfficeDocumentRelationship) {
  SKIP_WITHOUT_SOFFICE();
  make("csv", "name,value\nalpha,1\nbeta,2\n", "xlsx", "b.xlsx");
  const std::string external =
      fmt::format("<Relationship Id=\"rX\" Type=\"{}\" Target=\"http://x.test/book.xml\" TargetMode=\"External\"/>",
                  kOfficeDocument);
  // Each round starts again from b.xlsx, which is never changed, so the cell written in the first
  // round does not reach the second.
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "External first" : "External last");
    auto zip = ooxml::ZipReader::open(root_ / "b.xlsx");
    ASSERT_TRUE(zip);
    std::string rels = *zip->read_all(*zip->find("_rels/.rels"));
    // The space after "<Relationship " keeps the search from matching the enclosing
    // "<Relationships" element. Inserting there puts the new entry before the others; inserting at
    // the closing tag puts it after them.
    std::size_t at = first ? rels.find("<Relationship ") : rels.find("</Relationships>");
    ASSERT_NE(at, std::string::npos);
    rels.insert(at, external);
    // In the second round x.xlsx already exists, and without overwrite_existing the copy would
    // throw.
    fs::copy_file(root_ / "b.xlsx", root_ / "x.xlsx", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(pennorak::testing::update_zip(root_ / "x.xlsx", {{"_rels/.rels", rels}}));

    auto opened = ooxml::ZipReader::open(root_ / "x.xlsx");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(ooxml::check_xlsx_workbook(*opened));
    // The rows come as JSON text made ahead.
    auto rows = [&] {
      // Reads the file anew at each call, so the same lambda serves before and after the write. A
      // failed read or another type of value gives an empty string, which then fails the
      // comparison.
      auto read = call(tools::excel_read_spec(), {{"path", "x.xlsx"}});
      // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda returns a
      // string.
      EXPECT_TRUE(read) << text(read);
      if (!read || !(*read)["rows"].is_binary()) return std::string();
      const auto& bytes = (*read)["rows"].get_binary();
      return std::string(bytes.begin(), bytes.end());
    };
    // Numbers come back as strings: the 1 of the csv is "1" here.
    EXPECT_EQ(rows(), "[[\"name\",\"value\"],[\"alpha\",\"1\"],[\"beta\",\"2\"]]");
    auto described = call(tools::excel_describe_spec(), {{"path", "x.xlsx"}});
    EXPECT_TRUE(described) << text(described);
    auto md = call(tools::office_read_to_markdown_spec(), {{"path", "x.xlsx"}});
    ASSERT_TRUE(md) << text(md);
    EXPECT_NE((*md)["markdown"].get<std::string>().find("beta"), std::string::npos);
    // C1 lies just right of the two filled columns, so the write has to widen the first row.
    auto written = call(tools::excel_write_spec(), {{"path", "x.xlsx"}, {"cells", json::array({{{"cell", "C1"}, {"value", "new"}}})}});
    ASSERT_TRUE(written) << text(written);
    // Only the first row gains a third value; the other rows are not padded to its length. Seeing
    // it here shows that writing and reading settled on the same workbook part.
    EXPECT_EQ(rows(), "[[\"name\",\"value\",\"new\"],[\"alpha\",\"1\"],[\"beta\",\"2\"]]");
  }
}

}  // namespace
}  // namespace pennorak::testing
