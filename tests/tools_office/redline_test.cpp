/*
 * Tests accepting tracked changes on two levels: the functions that turn revision markup into
 * plain markup, and the tool that applies them to a whole archive. The text tests compare exact
 * strings, so unrelated markup has to survive byte for byte. The archive tests zip hand-written
 * parts into a project folder, call the tool, and then look at both the result and the names left
 * in the folder. The last test has LibreOffice and, where installed, pandoc read the accepted
 * document as a check from outside.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "office_test_names.h"
#include "package_fixture.h"
#include "support/bounded_child.h"
#include "support/moved_main_part.h"
#include "tools/ooxml/pack.h"
#include "tools/ooxml/redline.h"
#include "tools/ooxml/unpack.h"
#include "tools/ooxml/zip_archive.h"


namespace {

// Unlike a bare namespace address this is the whole xmlns attribute, and kAttrs starts with a
// space; both are pasted straight into start tags.
const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
const std::string kAttrs = " w:id=\"1\" w:author=\"A\" w:date=\"2024-01-01T00:00:00Z\"";

// Wraps inputs and expected outputs alike, so a difference between them can only come from the
// inner markup. The w prefix is declared here, which makes the text a complete XML document.
std::string body(const std::string& inner) {
  return "<w:document " + kW + "><w:body>" + inner + "<w:sectPr/></w:body></w:document>";
}

// Covers the two substring passes alone, without the steps that need parsed XML. That is why
// deleted paragraph marks lose their tags here but the paragraphs are not joined.
TEST(AcceptRevisionText, InsertionsAndDeletions) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"<w:p><w:ins" + kAttrs + "><w:r><w:t>new</w:t></w:r></w:ins><w:del" + kAttrs +
           "><w:r><w:delText>old</w:delText></w:r></w:del></w:p>",
       "<w:p><w:r><w:t>new</w:t></w:r></w:p>"},
      // Names that only begin with the same letters stay.
      {"<w:tblBorders><w:insideH w:val=\"single\"/><w:insideV w:val=\"single\"/></w:tblBorders>"
       "<w:r><w:instrText> PAGE </w:instrText></w:r><w:ins" + kAttrs + "><w:r/></w:ins>",
       "<w:tblBorders><w:insideH w:val=\"single\"/><w:insideV w:val=\"single\"/></w:tblBorders>"
       "<w:r><w:instrText> PAGE </w:instrText></w:r><w:r/>"},
      // Paragraph marks: the substring passes drop only the marks' tags.
      {"<w:p><w:pPr><w:rPr><w:del" + kAttrs + "/></w:rPr></w:pPr><w:r><w:t>a</w:t></w:r></w:p>"
       "<w:p><w:pPr><w:rPr><w:ins" + kAttrs + "/></w:rPr></w:pPr><w:r><w:t>b</w:t></w:r></w:p>",
       "<w:p><w:pPr><w:rPr></w:rPr></w:pPr><w:r><w:t>a</w:t></w:r></w:p>"
       "<w:p><w:pPr><w:rPr></w:rPr></w:pPr><w:r><w:t>b</w:t></w:r></w:p>"},
      {"<w:ins" + kAttrs + "><w:del" + kAttrs + "><w:r><w:delText>x</w:delText></w:r></w:del><w:r><w:t>y</w:t></w:r></w:ins>",
       "<w:r><w:t>y</w:t></w:r>"},
      // An unclosed insertion loses its start tag only.
      {"<w:ins" + kAttrs + "><w:r><w:t>z</w:t></w:r>", "<w:r><w:t>z</w:t></w:r>"},
  };
  for (const auto& c : cases) {
    // Deletions go first, together with their content, and then insertions lose only their tags.
    // For a deletion inside an insertion, x disappears with w:del, and the w:ins around the
    // remaining run is unwrapped to leave y.
    EXPECT_EQ(ooxml::unwrap_insertions(ooxml::remove_deletions(c.in)), c.out) << c.in;
  }
}

// Guards the running time as well as the result: matching each end tag to its start must not mean
// rescanning the tags already paired.
TEST(AcceptRevisionText, DeeplyNestedInsertionsUnwrapInLinearTime) {
  // 200,000 insertions inside one another: looking past each end tag taken
  // before, one by one, took hours.
  std::string nested;
  // Each start tag is 59 characters and each end tag 8, so the nested text comes to about 13.4
  // million characters.
  for (int i = 0; i < 200000; ++i) nested += "<w:ins" + kAttrs + ">";
  nested += "<w:r><w:t>x</w:t></w:r>";
  for (int i = 0; i < 200000; ++i) nested += "</w:ins>";
  std::string out = run_bounded([&] { return ooxml::accept_revision_text("<w:p>" + nested + "</w:p>"); }, 1ull << 30, 60);
  EXPECT_EQ(out, "<w:p><w:r><w:t>x</w:t></w:r></w:p>");
}

TEST(AcceptRevisionText, DeletedParagraphMarksJoinParagraphs) {
  // A deleted paragraph mark is an empty w:del inside the run properties of the paragraph's own
  // w:pPr. It says that the paragraph break is deleted, not the text, which needs a w:del around
  // its runs as in gone below.
  const std::string mark = "<w:rPr><w:del" + kAttrs + "/></w:rPr>";
  // Always writes a w:pPr, even for empty properties, so the expected strings must contain the
  // same element where the tool keeps it.
  auto para = [](const std::string& ppr, const std::string& runs) { return "<w:p><w:pPr>" + ppr + "</w:pPr>" + runs + "</w:p>"; };
  auto run = [](const std::string& t) { return "<w:r><w:t xml:space=\"preserve\">" + t + "</w:t></w:r>"; };
  const std::string gone = "<w:del" + kAttrs + "><w:r><w:delText>gone</w:delText></w:r></w:del>";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // A deleted mark runs its paragraph on into the next, which keeps the
      // first one's properties; a paragraph deleted with its mark goes, and
      // the one after it keeps its own.
      {para("<w:jc w:val=\"center\"/>" + mark, run("first half")) + "\n" +
           para("<w:jc w:val=\"right\"/>", run(" joined second half.")) +
           para(mark, "<w:bookmarkStart w:id=\"0\" w:name=\"b\"/>" + gone) +
           para("<w:pStyle w:val=\"X\"/>", run("last")),
       para("<w:jc w:val=\"center\"/><w:rPr></w:rPr>", run("first half") + run(" joined second half.")) +
           para("<w:pStyle w:val=\"X\"/>", "<w:bookmarkStart w:id=\"0\" w:name=\"b\"/>" + run("last"))},
      // A chain joins into one paragraph; one that ends a section keeps its
      // section break.
      {para(mark, run("a")) + para(mark, run("b")) + para("<w:sectPr/>", run("c")) + "<w:p/>",
       para("<w:sectPr/>", run("a") + run("b") + run("c")) + "<w:p/>"},
      // Range marks between the two (as word processors leave them) stay,
      // inside the joined paragraph.
      {para(mark, run("x")) + "<w:bookmarkEnd w:id=\"0\"/><w:proofErr w:type=\"gramEnd\"/>" + para("", run("y")),
       para("<w:rPr></w:rPr>", run("x") + "<w:bookmarkEnd w:id=\"0\"/><w:proofErr w:type=\"gramEnd\"/>" + run("y"))},
      // Nothing to join with: before a table, at the end of a cell, before
      // an empty paragraph; only the mark goes.
      {para(mark, run("t")) + "<w:tbl><w:tr><w:tc>" + para(mark, run("cell")) + "</w:tc></w:tr></w:tbl>" +
           para(mark, run("e")) + "<w:p/>",
       para("<w:rPr></w:rPr>", run("t")) + "<w:tbl><w:tr><w:tc>" + para("<w:rPr></w:rPr>", run("cell")) +
           "</w:tc></w:tr></w:tbl>" + para("<w:rPr></w:rPr>", run("e")) + "<w:p/>"},
  };
  // The comparison is on the full document, so the section properties after the last paragraph
  // must come through untouched too.
  for (const auto& c : cases) EXPECT_EQ(ooxml::accept_revision_text(body(c.in)), body(c.out)) << c.in;
}

TEST(AcceptRevisionText, MovesPropertyChangesAndDeletedRows) {
  // One input gathers the remaining kinds of revision: a move with its source and target ranges,
  // paragraph and run property changes, a table with one deleted row of two, and a table whose
  // only row is deleted.
  std::string in = body(
      "<w:moveFromRangeStart w:id=\"7\" w:name=\"m\"/><w:p><w:moveFrom" + kAttrs +
      "><w:r><w:t>moved away</w:t></w:r></w:moveFrom></w:p><w:moveFromRangeEnd w:id=\"7\"/>"
      "<w:p><w:pPr><w:jc w:val=\"center\"/><w:pPrChange" + kAttrs + "><w:pPr/></w:pPrChange></w:pPr>"
      "<w:moveToRangeStart w:id=\"8\" w:name=\"m\"/><w:moveTo" + kAttrs +
      "><w:r><w:rPr><w:b/><w:rPrChange" + kAttrs + "><w:rPr/></w:rPrChange></w:rPr><w:t>moved here</w:t></w:r>"
      "</w:moveTo><w:moveToRangeEnd w:id=\"8\"/></w:p>"
      "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr>"
      "<w:tr><w:trPr><w:del" + kAttrs + "/></w:trPr><w:tc><w:p><w:del" + kAttrs +
      "><w:r><w:delText>gone row</w:delText></w:r></w:del></w:p></w:tc></w:tr>"
      "<w:tr><w:tc><w:p><w:r><w:t>kept row</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:tbl><w:tr><w:trPr><w:del" + kAttrs + "/></w:trPr><w:tc><w:p/></w:tc></w:tr></w:tbl><w:p/>");
  std::string out = ooxml::accept_revision_text(in);
  // The source paragraph of the move stays as an empty paragraph because its own mark is not
  // tracked. Current properties such as w:jc and w:b are kept while the recorded old ones go. The
  // first table keeps its second row, and the second table disappears entirely because no row is
  // left in it.
  EXPECT_EQ(out, body("<w:p></w:p><w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
                      "<w:t>moved here</w:t></w:r></w:p>"
                      "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr>"
                      "<w:tr><w:tc><w:p><w:r><w:t>kept row</w:t></w:r></w:p></w:tc></w:tr></w:tbl><w:p/>"));
  EXPECT_TRUE(ooxml::tracked_change_elements(out).empty());
  // Malformed XML keeps the substring passes only; what is left is named.
  std::string broken = "<w:p><w:moveTo" + kAttrs + "><w:r/></w:moveTo><w:cellDel" + kAttrs + "/>";
  // The paragraph is never closed, so the text does not parse. It holds no w:ins or w:del for the
  // substring passes to act on, and therefore comes back unchanged.
  EXPECT_EQ(ooxml::accept_revision_text(broken), broken);
  // Nested elements are counted one by one, hence two for w:ins. The parentheses around the
  // expected map keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(ooxml::tracked_change_elements("<w:p><w:cellDel/><w:ins><w:ins/></w:ins></w:p>"),
            (std::map<std::string, int>{{"w:cellDel", 1}, {"w:ins", 2}}));
}

// Runs the tool on archives in a temporary project folder. Tests list that folder afterwards, so a
// temporary copy left behind shows up as an extra name.
class AcceptChangesTest : public ::testing::Test {
 protected:
  // The root is resolved because the tests compare the paths in the tool's answer as exact
  // strings; a link in the temporary path could make them differ.
  AcceptChangesTest() {
    root_ = fs::canonical(dir_.path());
    ctx_.project_root = root_;
  }
  ToolResult call(json args) { return docx_accept_changes_spec().handler(ctx_, std::move(args)); }
  // Success is prefixed with "OK " and the JSON, so it cannot equal an expected error text, and a
  // failed assertion prints what the tool answered.
  static std::string text(const ToolResult& r) { return r ? "OK " + r->dump() : r.error().text(); }
  // Entries are sorted before writing so that the archive's order does not depend on the order in
  // which the folder was walked.
  void zip_parts(const std::map<std::string, std::string>& parts, const fs::path& out) {
    TempDir tmp;
    put_parts(tmp.path(), parts);
    std::vector<ooxml::ZipWriteEntry> entries;
    ASSERT_TRUE(ooxml::collect_package_files(tmp.path(), tmp.path(), entries));
    ooxml::sort_package_entries(entries);
    ASSERT_TRUE(ooxml::write_zip(out, entries, 0));
  }
  // Each failure has its own marker, so a mismatch tells whether the archive, the entry or its
  // data was the problem.
  std::string entry(const fs::path& archive, const std::string& name) {
    auto zip = ooxml::ZipReader::open(archive);
    if (!zip) return "NO ZIP";
    auto i = zip->find(name);
    if (!i) return "NO ENTRY";
    return zip->read_all(*i).value_or("UNREADABLE");
  }
  // Lists the top level only. Directory iteration has no defined order, so the names are sorted to
  // compare with a fixed list.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  fs::path root_;
  ToolContext ctx_;
};

// The out folder does not exist beforehand, so the tool has to create it.
TEST_F(AcceptChangesTest, CleanDocumentIsRepackedUnchanged) {
  auto parts = minimal_docx_parts();
  zip_parts(parts, root_ / "plain.docx");
  auto r = call({{"path", "plain.docx"}, {"out_path", "out/clean.docx"}});
  ASSERT_TRUE(r) << text(r);
  // Comparing the dump pins down the whole answer: with nothing left over there is no
  // unresolved_changes key at all.
  EXPECT_EQ(r->dump(), json({{"path", (root_ / "out/clean.docx").string()}}).dump());
  EXPECT_EQ(entry(root_ / "out/clean.docx", "word/document.xml"), parts["word/document.xml"]);
}

TEST_F(AcceptChangesTest, ReplacesTheInputAndNamesWhatOtherStoriesKeep) {
  auto parts = minimal_docx_parts();
  parts["word/document.xml"] = body("<w:p><w:ins" + kAttrs + "><w:r><w:t>kept</w:t></w:r></w:ins><w:del" + kAttrs +
                                    "><w:r><w:delText>dropped</w:delText></w:r></w:del></w:p>");
  parts["word/header1.xml"] = "<w:hdr " + kW + "><w:p><w:ins" + kAttrs + "><w:r><w:t>h</w:t></w:r></w:ins></w:p></w:hdr>";
  zip_parts(parts, root_ / "report.docx");
  // A file with the name a fixed temporary copy would have is never touched.
  put_file(root_ / "report.accept.tmp", "user data");
  // Neither null nor a number counts as an output path, so both rounds replace report.docx itself.
  // The second round works on the already accepted file and must give the same answer, as the
  // header still holds its insertion.
  for (const json& out : {json(nullptr), json(3)}) {
    auto r = call({{"path", "report.docx"}, {"out_path", out}});
    ASSERT_TRUE(r) << text(r);
    // Only the main document is accepted. The header keeps its one w:ins, which is reported under
    // the part's name with its count.
    EXPECT_EQ(r->dump(), json({{"path", (root_ / "report.docx").string()},
                               {"unresolved_changes", {{"word/header1.xml", {{"w:ins", 1}}}}}})
                             .dump());
  }
  EXPECT_EQ(entry(root_ / "report.docx", "word/document.xml"), body("<w:p><w:r><w:t>kept</w:t></w:r></w:p>"));
  EXPECT_EQ(entry(root_ / "report.docx", "word/header1.xml"), parts["word/header1.xml"]);
  EXPECT_EQ(get_file(root_ / "report.accept.tmp"), "user data");
  // The replaced input and the user's own file are the only names left, so the replacement has
  // cleaned up after itself.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"report.accept.tmp", "report.docx"}));
}

// Covers failures at different stages: markup that does not parse afterwards, a legacy extension,
// a missing main part, bad arguments, and paths that are refused.
TEST_F(AcceptChangesTest, FailuresLeaveTheInputAsItWas) {
  auto parts = minimal_docx_parts();
  // An unclosed deletion runs to the end of the part.
  parts["word/document.xml"] = body("<w:p><w:del" + kAttrs + "><w:r><w:delText>x</w:delText></w:r></w:p>");
  zip_parts(parts, root_ / "bad.docx");
  std::string before = get_file(root_ / "bad.docx");
  put_file(root_ / "old.doc", "legacy bytes");
  // Removed only after bad.docx has been written. The relationships still point to
  // word/document.xml, so the archive is intact but its main part is absent.
  parts.erase("word/document.xml");
  zip_parts(parts, root_ / "nodoc.docx");

  auto bad = call({{"path", "bad.docx"}});
  // Everything from the w:del start tag on is cut, the end tags of body and document included, so
  // the rest no longer parses. An unclosed insertion, by contrast, loses only its start tag and
  // can still be accepted.
  EXPECT_TRUE(text(bad).starts_with("execution error: word/document.xml: XML parse error: ")) << text(bad);
  EXPECT_TRUE(get_file(root_ / "bad.docx") == before);
  EXPECT_TRUE(text(call({{"path", "old.doc"}, {"out_path", "old.docx"}})).starts_with("invalid args: "));
  EXPECT_EQ(text(call({{"path", "nodoc.docx"}})), "execution error: part word/document.xml not found");
  EXPECT_EQ(text(call({{"path", 1}})), "invalid args: path required");
  EXPECT_EQ(text(call({{"path", "missing.docx"}})), "sandbox error: No such file or directory (os error 2)");
  // "." names the project folder itself, and the empty string is refused with the same text. An
  // empty string is thus not treated like null or a number, which fall back to the input path.
  EXPECT_EQ(text(call({{"path", "bad.docx"}, {"out_path", "."}})), "sandbox error: path escapes project sandbox");
  EXPECT_EQ(text(call({{"path", "bad.docx"}, {"out_path", ""}})), "sandbox error: path escapes project sandbox");
  // Neither old.docx nor any temporary file has appeared after all the refused calls.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"bad.docx", "nodoc.docx", "old.doc"}));
}

// Uses a package with the styles and settings of a real word processor, so the result must satisfy
// a program that reads the whole document and not only the changed markup.
TEST_F(AcceptChangesTest, LibreOfficeReadsTheAcceptedText) {
  auto& office = OfficeFixtures::get();
  if (!office.available()) GTEST_SKIP() << "LibreOffice is not installed";
  // A LibreOffice-made package whose body is replaced by hand-written revisions.
  fs::copy_file(office.document("docx"), root_ / "sample.docx");
  ASSERT_TRUE(ooxml::unpack_package(root_, root_ / "sample.docx", root_ / "pkg", false));
  std::string doc = get_file(root_ / "pkg/word/document.xml");
  // The 8 is the length of "<w:body>", so b is the first character after the tag. The replacement
  // ends before the section properties, which keeps the page setup LibreOffice wrote.
  std::size_t b = doc.find("<w:body>") + 8, e = doc.find("<w:sectPr");
  ASSERT_LT(b, e);
  doc.replace(b, e - b,
              "<w:p><w:r><w:t xml:space=\"preserve\">Alpha </w:t></w:r><w:ins" + kAttrs +
                  "><w:r><w:t xml:space=\"preserve\">inserted </w:t></w:r></w:ins><w:del" + kAttrs +
                  "><w:r><w:delText>deleted </w:delText></w:r></w:del><w:r><w:t>Omega</w:t></w:r></w:p>"
                  "<w:p><w:moveFrom" + kAttrs + "><w:r><w:t>Wandering</w:t></w:r></w:moveFrom></w:p>"
                  "<w:p><w:pPr><w:pPrChange" + kAttrs + "><w:pPr><w:jc w:val=\"right\"/></w:pPr></w:pPrChange></w:pPr>"
                  "<w:moveTo" + kAttrs + "><w:r><w:rPr><w:b/><w:rPrChange" + kAttrs +
                  "><w:rPr/></w:rPrChange></w:rPr><w:t>Settled</w:t></w:r></w:moveTo></w:p>"
                  "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"2000\"/>"
                  "</w:tblGrid><w:tr><w:trPr><w:del" + kAttrs + "/></w:trPr><w:tc><w:p><w:r><w:t>Removed row</w:t>"
                  "</w:r></w:p></w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>Kept row</w:t></w:r></w:p></w:tc></w:tr>"
                  "</w:tbl>"
                  "<w:p><w:pPr><w:rPr><w:del" + kAttrs + "/></w:rPr></w:pPr><w:r><w:t>first half</w:t></w:r></w:p>"
                  "<w:p><w:r><w:t xml:space=\"preserve\"> joined second half.</w:t></w:r></w:p>"
                  "<w:p><w:pPr><w:rPr><w:del" + kAttrs + "/></w:rPr></w:pPr><w:del" + kAttrs +
                  "><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>"
                  "<w:p><w:r><w:t>last</w:t></w:r></w:p><w:p/>");
  put_file(root_ / "pkg/word/document.xml", doc);
  ASSERT_TRUE(ooxml::pack_package(root_, root_ / "pkg", root_ / "tracked.docx", std::nullopt));

  auto r = call({{"path", "tracked.docx"}, {"out_path", "accepted.docx"}});
  ASSERT_TRUE(r) << text(r);
  // The key would be present if any part still held tracked changes, so this covers more than the
  // main document searched below.
  EXPECT_FALSE(r->contains("unresolved_changes")) << r->dump();
  std::string accepted = entry(root_ / "accepted.docx", "word/document.xml");
  // The space after "<w:del" limits the match to the element with attributes and leaves out longer
  // names such as w:delText. "PrChange" catches both the paragraph and the run property records.
  for (const char* gone : {"<w:ins", "<w:del ", "<w:moveFrom", "<w:moveTo", "PrChange", "Wandering", "Removed row"})
    EXPECT_EQ(accepted.find(gone), std::string::npos) << gone;

  ASSERT_TRUE(office.convert(root_ / "accepted.docx", "txt:Text", root_));
  std::string plain = get_file(root_ / "accepted.txt");
  // The words come from three separate runs; the trailing spaces survive through
  // xml:space="preserve", and the deleted run between them leaves no gap.
  EXPECT_NE(plain.find("Alpha inserted Omega"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Settled"), std::string::npos);
  EXPECT_NE(plain.find("Kept row"), std::string::npos);
  EXPECT_EQ(plain.find("deleted"), std::string::npos);
  EXPECT_EQ(plain.find("Wandering"), std::string::npos);
  EXPECT_EQ(plain.find("Removed row"), std::string::npos);
  // The first deleted mark joins the two halves into one line. The paragraph whose text and mark
  // are both deleted disappears, so "last" follows directly, with no empty line between.
  EXPECT_NE(plain.find("first half joined second half.\nlast\n"), std::string::npos) << plain;

  // The same document with its main part moved out of word/document.xml.
  ASSERT_TRUE(move_main_part(root_ / "tracked.docx", root_ / "moved.docx"));
  auto moved = call({{"path", "moved.docx"}, {"out_path", "moved-accepted.docx"}});
  ASSERT_TRUE(moved) << text(moved);
  // The accepted text has to turn up under word/main.xml and equal the earlier result, which shows
  // that the tool follows the package relationship and not a fixed part name.
  EXPECT_EQ(entry(root_ / "moved-accepted.docx", "word/main.xml"), accepted);

  // After the table (whose deleted rows pandoc does not take out), the
  // paragraphs pandoc reads when it accepts the changes itself.
  if (run("command -v pandoc >/dev/null 2>&1") != 0) return;
  // Cuts the output at the word "first", because the two readings may differ in the table before
  // it.
  auto paragraphs = [&](const std::string& file, const std::string& options) {
    std::string out = capture("pandoc -f docx " + options + " -t plain --wrap=none '" + (root_ / file).string() + "'");
    // If the word is missing, find gives npos; min turns that into the text's length, so substr
    // returns an empty string and does not throw.
    return out.substr(std::min(out.size(), out.find("first")));
  };
  // Pandoc reads the accepted file plainly and accepts the changes in the tracked file by itself;
  // the two must agree on how paragraphs are joined and dropped.
  EXPECT_EQ(paragraphs("accepted.docx", ""), paragraphs("tracked.docx", "--track-changes=accept"));
}

}  // namespace
