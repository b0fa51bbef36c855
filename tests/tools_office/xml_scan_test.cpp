/*
 * Pins down how the XML scanner and the comment scanners built for OOXML parts answer on small
 * inline strings, both well-formed and broken. The first test flattens the walk's callbacks into
 * strings so order, names and line numbers compare in one step. The others query attributes, the
 * root element, child counts, comment ids and relationships directly. Malformed input matters
 * throughout: some calls report failure, while others keep what they gathered before the break.
 */
#include <gtest/gtest.h>

#include "tools/ooxml/validate/comment_scan.h"
#include "tools/ooxml/validate/xml_scan.h"

using namespace pennorak::tools::ooxml;

namespace {

// "S name line" and "E name" for every event of the walk.
std::vector<std::string> events(std::string_view text, std::string* error = nullptr) {
  std::vector<std::string> out;
  auto err = walk_xml(text, [&](const ElementEvent& e) {
    out.push_back(e.kind == ElementEvent::Kind::Start ? "S " + std::string(e.local_name) + " " + std::to_string(e.line)
                                                      : "E " + std::string(e.local_name));
  });
  // Events seen before a failure are still returned, so a caller can check both the partial walk
  // and the message; an empty message means the walk succeeded.
  if (error) *error = err ? err->message : "";
  return out;
}

TEST(XmlScan, WalkLinesAndEvents) {
  using V = std::vector<std::string>;
  EXPECT_EQ(events("<?xml version=\"1.0\"?>\n<a><b/></a>"), (V{"S a 1", "S b 1", "E b", "E a"}));
  EXPECT_EQ(events("<a>x\ny<b/></a>"), (V{"S a 1", "S b 2", "E b", "E a"}));
  // Text that is only whitespace does not advance the line, unlike the "x\ny" above, so b stays on
  // 1.
  EXPECT_EQ(events("<a>\n<b/>\n</a>"), (V{"S a 1", "S b 1", "E b", "E a"}));
  // The \r\n adds one line and the lone \r none, giving 2 for b; newlines inside the comment and
  // the CDATA section add nothing, so c is also on 2.
  EXPECT_EQ(events("<a>x\r\ny\rz<b/><!-- \n --><![CDATA[\n]]><c/></a>"),
            (V{"S a 1", "S b 2", "E b", "S c 2", "E c", "E a"}));
  std::string error;
  // The walk stops at the wrong end tag: neither b nor a gets an end event.
  EXPECT_EQ(events("<a><b></c></a>", &error), (V{"S a 1", "S b 1"}));
  EXPECT_EQ(error, "mismatched end tag: expected </b>, found </c>");
}

TEST(XmlScan, AttributesRootAndChildCounts) {
  StartTag tag{"w:x", " r:id=\"rId3\" id='7' v=\"a&amp;b\" bad bad2=x dup=\"1\" dup=\"2\" last=\"\xFF\""};
  // Matching ignores the prefix and the first hit wins, so r:id is returned before the plain
  // id='7'.
  EXPECT_EQ(get_attribute(tag, "id"), "rId3");
  EXPECT_EQ(get_attribute(tag, "v"), "a&amp;b");
  EXPECT_EQ(get_attribute(tag, "dup"), "1");
  // Reaching this value shows that the valueless bad and the unquoted bad2 do not end the search;
  // the invalid byte comes back as U+FFFD.
  EXPECT_EQ(get_attribute(tag, "last"), "\uFFFD");
  EXPECT_EQ(get_attribute(tag, "missing"), std::nullopt);
  EXPECT_EQ(local_name("a:b:c"), "c");
  EXPECT_EQ(local_name("body"), "body");
  EXPECT_EQ(local_name("w:"), "");

  auto root = read_root_element("<?xml version=\"1.0\"?>  ");
  ASSERT_TRUE(root);
  // Input with no element is a success with an empty name, whereas the unterminated attribute
  // value below is a failure.
  EXPECT_EQ(root->local_name, "");
  EXPECT_EQ(root->ns, std::nullopt);
  root = read_root_element("<!-- c --><p:sld xmlns:a=\"A\" xmlns:p=\"urn:p\"><x/></p:sld>");
  EXPECT_EQ(root->local_name, "sld");
  EXPECT_EQ(root->ns, "urn:p");
  root = read_root_element("<q:sld xmlns=\"urn:d\"/>");
  // An undeclared prefix does not fall back to the default namespace.
  EXPECT_EQ(root->ns, std::nullopt);
  // The root name is split at the first colon, while local_name cuts at the last one.
  EXPECT_EQ(read_root_element("<a:b:c xmlns:a=\"u\"/>")->local_name, "b:c");
  EXPECT_FALSE(read_root_element("<a b=\"1></a>"));

  const std::string alt = "<p:presentation><mc:AlternateContent><mc:Choice><p:notesSz/></mc:Choice><mc:Fallback>"
                          "<p:notesSz/></mc:Fallback></mc:AlternateContent>";
  // The notesSz in Choice and the one in Fallback count as one together; a further direct child
  // makes 2.
  EXPECT_EQ(count_child_elements(alt + "</p:presentation>", "presentation", "notesSz"), 1u);
  EXPECT_EQ(count_child_elements(alt + "<p:notesSz></p:notesSz></p:presentation>", "presentation", "notesSz"), 2u);
  EXPECT_FALSE(count_child_elements("<a></b>", "a", "b"));
}

TEST(CommentScanners, Answers) {
  const std::string comments =
      "<w:comments><w:comment w:id=\"0\"/><w:comment w:id=\"07\"/><w:comment w:id=\"x\"/><w:comment w:id=\"+9\"/>"
      "<w:comment w:id=\"4294967296\"/><w:comment w:id=\"3\"><w:p/><w:tbl><w:p w14:paraId=\"1A2B3C4D\"/></w:tbl>"
      "</w:comment><w:p w14:paraId=\"LATE\"/><w:comment w:id=\"5\"><w:p w14:paraId=\"\"/></w:comment>"
      "<w:p w14:paraId=\"AFTER\"/></w:comments>";
  // "07" and "+9" parse as 7 and 9; "x" and 4294967296, one past the 32-bit maximum, are skipped.
  EXPECT_EQ(collect_comment_ids(comments), (std::unordered_set<std::uint32_t>{0, 7, 9, 3, 5}));
  EXPECT_EQ(collect_comment_ids("<w:comments><w:comment w:id=\"1\"/><w:comment w:id=\"2\"></w:x>"),
            (std::unordered_set<std::uint32_t>{1, 2}));
  EXPECT_EQ(scan_comment_para_id(comments, "3"), "1A2B3C4D");
  // An empty paraId counts as none, and AFTER is not borrowed because it lies outside the comment.
  EXPECT_EQ(scan_comment_para_id(comments, "5"), std::nullopt);
  EXPECT_EQ(scan_comment_para_id(comments, "8"), std::nullopt);

  const std::string doc = "<w:body><w:commentRangeStart w:id=\"07\"/><w:commentReference w:id=\"4\"/></w:body>";
  // An anchor written "07" does not answer for "7", though collect_comment_ids reads it as 7.
  EXPECT_FALSE(scan_comment_anchors(doc, "7"));
  EXPECT_TRUE(scan_comment_anchors(doc, "4"));
  EXPECT_EQ(collect_section_reference_ids("<w:sectPr><w:headerReference r:id=\"rId2\"/><w:footerReference "
                                          "r:id=\"rId5\"/><w:headerReference/></w:sectPr>"),
            (std::unordered_set<std::string>{"rId2", "rId5"}));

  const std::string t = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string rels = "<Relationships><Relationship Id=\"rId1\" Type=\"" + t + "header\" Target=\"header1.xml\"/>"
                           "<Relationship Id=\"rId2\" Type=\"" + t + "header\" Target=\"header2.xml\"/>"
                           "<Relationship Id=\"rId3\" Type=\"" + t + "footnotes\" Target=\"media/Footer2.XML\"/>"
                           "<Relationship Id=\"rId9\" Type=\"" + t + "styles\" Target=\"styles.xml\"/>"
                           "<Relationship Id=\"rId10\" Type=\"" + t + "endnotes\"/>"
                           "<Relationship Id=\"image5\" Type=\"x\" Target=\"y\"/></Relationships>";
  // Headers need their id in the given set, so rId1 is left out, but footnotes are included
  // without it. Targets are reduced to a lower-case file name.
  EXPECT_EQ(collect_anchor_parts(rels, {"rId2"}), (std::unordered_set<std::string>{"header2.xml", "footer2.xml"}));
  // Numbers compare as integers, so 10 beats 9, and rId10 counts even without a Target.
  EXPECT_EQ(max_relationship_number(rels), 10u);
  EXPECT_EQ(max_relationship_number("<Relationships><Relationship Id=\"rId\"/><Relationship Id=\"rIdx\"/>"
                                    "</Relationships>"),
            0u);
  EXPECT_EQ(max_relationship_number(""), 0u);
}

}  // namespace
