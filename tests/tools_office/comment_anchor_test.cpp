#include <gtest/gtest.h>

#include <filesystem>

#include "package_fixture.h"
#include "tools/ooxml/comment_anchor.h"

using namespace pennorak;
using namespace pennorak::tools::ooxml;
using namespace pennorak::testing;
namespace fs = std::filesystem;

namespace {

const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

std::string doc(const std::string& body) { return "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>"; }

std::string anchored(const std::string& document, std::uint64_t index, std::optional<std::string> hint = std::nullopt,
                     std::uint32_t id = 5) {
  auto r = anchor_comment_in_paragraph(document, id, index, hint);
  return r ? *r : "ERR " + r.error();
}

const std::string kStart = "<w:commentRangeStart w:id=\"5\"/>";
const std::string kEnd =
    "<w:commentRangeEnd w:id=\"5\"/><w:r><w:rPr><w:rStyle w:val=\"CommentReference\"/></w:rPr>"
    "<w:commentReference w:id=\"5\"/></w:r>";

TEST(CommentAnchor, CountsOnlyBodyParagraphsAndSplicesAroundTheContent) {
  std::string d = doc(
      "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t>zero</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:p w:rsidR=\"a>b\"><w:r><w:t>one</w:t></w:r></w:p>"
      "<w:p/>");
  auto ranges = top_level_paragraphs(d);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 3u);
  EXPECT_EQ(d.substr((*ranges)[1].begin, (*ranges)[1].end - (*ranges)[1].begin),
            "<w:p w:rsidR=\"a>b\"><w:r><w:t>one</w:t></w:r></w:p>");

  // After the paragraph properties; the reference run last.
  EXPECT_NE(anchored(d, 0).find("<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr>" + kStart +
                                "<w:r><w:t>zero</w:t></w:r>" + kEnd + "</w:p>"),
            std::string::npos);
  // A '>' inside a quoted attribute does not end the start tag; no pPr:
  // the range starts right after it. Index 1 is after the table.
  EXPECT_NE(anchored(d, 1).find("<w:p w:rsidR=\"a>b\">" + kStart + "<w:r><w:t>one</w:t></w:r>" + kEnd + "</w:p>"),
            std::string::npos);
  EXPECT_NE(anchored(d, 1).find("<w:t>cell</w:t></w:r></w:p></w:tc>"), std::string::npos);
  // A self-closing paragraph becomes an element holding the markers.
  EXPECT_NE(anchored(d, 2).find("<w:p>" + kStart + kEnd + "</w:p></w:body>"), std::string::npos);

  EXPECT_EQ(anchored(d, 3), "ERR paragraph_index 3 out of range (document has 3 top-level paragraphs)");
  EXPECT_EQ(anchored("<w:document><w:body><w:p></w:body>", 0).rfind("ERR parse document.xml: ", 0), 0u);
}

TEST(CommentAnchor, HintIsMatchedAgainstTheVisibleText) {
  auto ok = [](const std::string& d, const std::string& hint) { return anchored(d, 0, hint).rfind("ERR", 0) != 0; };
  std::string tight = doc("<w:p><w:r><w:t xml:space=\"preserve\">Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>");
  EXPECT_TRUE(ok(tight, "lo wo"));
  EXPECT_TRUE(ok(tight, ""));
  // White space between elements is not text; a hint that took it in still passes.
  std::string loose = doc("<w:p>\n  <w:r><w:t xml:space=\"preserve\">No </w:t></w:r>\n  <w:r><w:t>hyperlinks</w:t></w:r></w:p>");
  EXPECT_TRUE(ok(loose, "No hyperlinks"));
  EXPECT_TRUE(ok(loose, "\n  No \n  hyper"));
  EXPECT_EQ(anchored(loose, 0, "No links"),
            "ERR text_hint \"No links\" not found in paragraph 0 (text: \"No hyperlinks\")");
  // A field shows its result, not its instructions; tabs of runs are tabs,
  // tab stops are not text.
  std::string field = doc(
      "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
      "<w:r><w:t xml:space=\"preserve\">See </w:t></w:r><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
      "<w:r><w:instrText xml:space=\"preserve\"> REF _Ref1 \\h </w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>Table 1</w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t>.</w:t><w:tab/><w:t>NOTE</w:t></w:r></w:p>");
  EXPECT_TRUE(ok(field, "See Table 1.\tNOTE"));
  EXPECT_TRUE(ok(field, "See  REF _Ref1"));
  EXPECT_EQ(anchored(field, 0, "Table 2"),
            "ERR text_hint \"Table 2\" not found in paragraph 0 (text: \"See Table 1.\\tNOTE\")");
  // References are resolved; quotes, backslashes and control characters quoted.
  std::string amp = doc("<w:p><w:r><w:t>R&amp;D \"x\" \\ \xE4\xB8\xAD\x07</w:t></w:r></w:p>");
  EXPECT_EQ(anchored(amp, 0, "R&D").rfind("ERR", 0), std::string::npos);
  EXPECT_EQ(anchored(amp, 0, "Z"),
            "ERR text_hint \"Z\" not found in paragraph 0 (text: \"R&D \\\"x\\\" \\\\ \xE4\xB8\xAD\\u{7}\")");
}

TEST(CommentAnchor, UnprefixedParagraphGetsUnprefixedMarkersAndTheWDeclaration) {
  std::string d = "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><body>"
                  "<p><r><t>a</t></r></p><p/><p " + kW + "><r><t>b</t></r></p></body></document>";
  std::string start = "<commentRangeStart w:id=\"5\"/>";
  std::string end = "<commentRangeEnd w:id=\"5\"/><r><rPr><rStyle w:val=\"CommentReference\"/></rPr>"
                    "<commentReference w:id=\"5\"/></r>";
  EXPECT_NE(anchored(d, 0).find("<p " + kW + ">" + start + "<r><t>a</t></r>" + end + "</p>"), std::string::npos);
  EXPECT_NE(anchored(d, 1).find("<p " + kW + ">" + start + end + "</p>"), std::string::npos);
  // Already declared: the start tag stays as written.
  EXPECT_NE(anchored(d, 2).find("<p " + kW + ">" + start + "<r><t>b</t></r>"), std::string::npos);

  EXPECT_EQ(add_w_namespace_declaration("<p/>"), "<p " + kW + "/>");
  EXPECT_EQ(leading_ppr_end("<w:pPr><w:rPr><w:b/></w:rPr></w:pPr><w:r/>"), 36u);
  EXPECT_EQ(leading_ppr_end("<w:pPr/><w:r/>"), 8u);
  EXPECT_EQ(leading_ppr_end("<w:r/><w:pPr/>"), std::nullopt);
}

TEST(CommentAnchor, AnchorsAreLookedForInTheReferencedStories) {
  TempDir dir;
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string document = doc("<w:p><w:commentReference w:id=\"05\"/></w:p>"
                             "<w:sectPr><w:footerReference r:id=\"rId2\" "
                             "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"/>"
                             "</w:sectPr>");
  put_file(dir.path() / "word/_rels/document.xml.rels",
           std::string("<Relationships xmlns=\"") + kRelNs + "\">" +
               "<Relationship Id=\"rId1\" Type=\"" + rel + "header\" Target=\"header1.xml\"/>" +
               "<Relationship Id=\"rId2\" Type=\"" + rel + "footer\" Target=\"footer1.xml\"/>" +
               "<Relationship Id=\"rId3\" Type=\"" + rel + "footnotes\" Target=\"./footnotes.xml\"/></Relationships>");
  put_file(dir.path() / "word/header1.xml", "<w:hdr " + kW + "><w:commentRangeStart w:id=\"7\"/></w:hdr>");
  put_file(dir.path() / "word/footer1.xml", "<w:ftr " + kW + "><w:commentRangeEnd w:id=\"8\"/></w:ftr>");
  put_file(dir.path() / "word/footnotes.xml", "<w:footnotes " + kW + "><w:commentReference w:id=\"9\"/>");

  auto has = [&](std::uint32_t id) {
    auto r = package_has_comment_anchors(dir.path(), document, id);
    EXPECT_TRUE(r) << r.error();
    return r && *r;
  };
  EXPECT_FALSE(has(5));  // written 05 in the document: compared as text
  EXPECT_FALSE(has(7));  // the header is not referenced by the document
  EXPECT_TRUE(has(8));
  EXPECT_TRUE(has(9));   // found before the part stops being well-formed
  fs::remove(dir.path() / "word/_rels/document.xml.rels");
  EXPECT_FALSE(has(8));
}

}  // namespace
