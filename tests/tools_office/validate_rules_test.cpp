/*
 * Checks the validation rules one at a time, below the level of the whole package. Rules that need
 * only the text of a part go through check_table, which compares their findings, formatted for a
 * part called "P", with the expected string. Rules that look at other files, such as
 * registrations, relationship targets, the main part and comments, get a temporary folder with
 * just the parts they need. The expected strings fix wording, order and position: "P:2" is a
 * finding with a line, "P" one that concerns the part as a whole.
 */
#include <gtest/gtest.h>

#include "package_fixture.h"
#include "support/bounded_child.h"
#include "support/temp_dir.h"
#include "tools/ooxml/main_part.h"
#include "tools/ooxml/validate/mod.h"
#include "tools/ooxml/validate/rules/rules.h"

using namespace pennorak;
using namespace pennorak::tools::ooxml;
using namespace pennorak::testing;

namespace {

struct Case {
  std::string text;
  std::string expected;  // the findings as the failure text shows them for part "P"
};

// Takes a plain function pointer, so it fits rules whose only input is the part's text. No
// findings are mapped to an empty string here, which lets a valid row simply expect "". Several
// findings arrive joined by "; " in the order in which the rule reported them, so a change of
// order fails the row too.
void check_table(const char* what, Findings (*rule)(std::string_view), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Findings f = rule(c.text);
    EXPECT_EQ(f.empty() ? "" : format_findings("P", f), c.expected) << what << ": " << c.text;
  }
}

// Both constants begin with a space so that they can follow an element name directly, as in
// "<Types" + kCt. Leaving them out is how a row tests a missing namespace.
const std::string kCt = std::string(" xmlns=\"") + kCtNs + "\"";
const std::string kRel = std::string(" xmlns=\"") + kRelNs + "\"";

TEST(ValidationRules, ContentTypes) {
  const std::string ct = "[opc.ct.01 ecma/fouth-edition/opc-contentTypes.xsd#CT_Types] ";
  check_table("content types", check_content_types,
              {
                  {"<Types" + kCt + "><Default Extension=\"xml\" ContentType=\"a\"/><Override PartName=\"/a.xml\" "
                                    "ContentType=\"b\"/></Types>",
                   ""},
                  {"<Types><Default Extension=\"xml\" ContentType=\"a\"/></Types>",
                   "P " + ct + "root namespace must be OPC content-types"},
                  {"<Package xmlns=\"urn:x\"/>",
                   "P " + ct + "root element must be Types, got Package; P " + ct +
                       "root namespace must be OPC content-types; P:1 [opc.ct.02 "
                       "ecma/fouth-edition/opc-contentTypes.xsd#CT_Types] unexpected child element Package"},
                  {"<?xml version=\"1.0\"?>", "P " + ct + "root element must be Types, got ; P " + ct +
                                                  "root namespace must be OPC content-types"},
                  {"<Types" + kCt + "><Override/><Override PartName=\"a.xml\" ContentType=\"b\"/>\n"
                                    "<Default/></Types>",
                   "P:1 [opc.ct.04 ecma/fouth-edition/opc-contentTypes.xsd#CT_Override] Override missing @PartName; "
                   "P:1 [opc.ct.04 ecma/fouth-edition/opc-contentTypes.xsd#CT_Override] Override missing "
                   "@ContentType; P:1 [opc.ct.04 ecma/fouth-edition/opc-contentTypes.xsd#CT_Override] PartName must "
                   "start with '/', got a.xml; P:1 [opc.ct.03 ecma/fouth-edition/opc-contentTypes.xsd#CT_Default] "
                   "Default missing @Extension; P:1 [opc.ct.03 ecma/fouth-edition/opc-contentTypes.xsd#CT_Default] "
                   "Default missing @ContentType"},
                  {"<Types" + kCt + ">x\ny<Bad/></Types>",
                   "P:2 [opc.ct.02 ecma/fouth-edition/opc-contentTypes.xsd#CT_Types] unexpected child element Bad"},
              });
}

TEST(ValidationRules, ContentTypeRegistration) {
  TempDir dir;
  // The parts are empty because only their names matter here. The root [Content_Types].xml needs
  // no registration, but a file of the same name in a subfolder does.
  put_parts(dir.path(), {{"[Content_Types].xml", ""}, {"_rels/.rels", ""}, {"Word/Document.xml", ""},
                         {"a/b.XML", ""}, {"media/i.png", ""}, {"sub/[Content_Types].xml", ""},
                         {"customXml/item1.xml", ""}, {"x/.xml", ""}});
  // Names are normalized before they are compared: "//word/document.XML" registers
  // Word/Document.xml, and an Override nested in an unknown element still counts. A Default of
  // ".xml" with its dot does not cover the extension xml, so customXml/item1.xml stays
  // unregistered. a/b.XML and media/i.png have no entry either, yet draw no finding.
  auto index = parse_content_types("<Types><Default Extension=\"RELS\"/><Default Extension=\".xml\"/>"
                                   "<x><Override PartName=\"//word/document.XML\"/></x></Types>");
  ASSERT_TRUE(index);
  std::vector<std::string> unregistered;
  // These findings name the part they concern themselves, unlike those of the text rules, which
  // get it from format_findings; the loop relies on that when it dereferences the optional.
  for (const auto& f : check_parts_registered(dir.path(), *index)) {
    EXPECT_EQ(f.message, "part /" + *f.part + " is not registered in [Content_Types].xml");
    unregistered.push_back(*f.part);
  }
  // The order in which a directory is listed is unspecified, so the names are sorted before the
  // comparison.
  std::sort(unregistered.begin(), unregistered.end());
  EXPECT_EQ(unregistered, (std::vector<std::string>{"customXml/item1.xml", "sub/[Content_Types].xml", "x/.xml"}));
  // Backslashes become slashes, letters become lower case and the result begins with a slash, the
  // form in which part names are compared.
  EXPECT_EQ(normalize_part_name("\\Word\\A.xml"), "/word/a.xml");
}

TEST(ValidationRules, Relationships) {
  const std::string r1 = "[opc.rels.01 ecma/fouth-edition/opc-relationships.xsd#CT_Relationships] ";
  const std::string r2 = "[opc.rels.02 ecma/fouth-edition/opc-relationships.xsd#CT_Relationship] ";
  // A wrong root ends the check with that single finding. In the last row both a and b repeat, but
  // only the first repeat, a, is reported. Two empty Ids count neither as missing nor as
  // duplicates. TargetMode is matched by case, so "external" is invalid.
  check_table("relationships", check_relationships,
              {
                  {"<Relationships" + kRel + "><Relationship Id=\"a\" Type=\"t\" Target=\"x\"/></Relationships>", ""},
                  {"<Relationship" + kRel + " Id=\"a\" Type=\"t\" Target=\"x\"/>",
                   "P " + r1 + "root must be Relationships, got Relationship"},
                  {"<Relationships><Relationship Type=\"t\" Target=\"x\"/><Other/></Relationships>",
                   "P " + r1 + "root namespace must be OPC relationships; P:1 " + r2 + "Relationship missing @Id; P:1 " +
                       r1 + "unexpected element Other"},
                  {"<Relationships" + kRel +
                       "><Relationship Id=\"a\" Type=\"t\" Target=\"x\"/><Relationship Id=\"b\" Type=\"t\" "
                       "Target=\"x\"/>z\nz<Relationship Id=\"a\" Type=\"t\" Target=\"x\"/><Relationship Id=\"b\" "
                       "Type=\"t\" Target=\"x\"/><Relationship Id=\"\" Type=\"t\" Target=\"x\"/><Relationship Id=\"\" "
                       "Type=\"t\" Target=\"x\" TargetMode=\"external\"/></Relationships>",
                   "P:2 [opc.rels.03 ecma/fouth-edition/opc-relationships.xsd#CT_Relationship] duplicate Relationship "
                   "Id 'a'; P:2 [opc.rels.04 ecma/fouth-edition/opc-relationships.xsd#ST_TargetMode] invalid "
                   "TargetMode 'external'"},
              });
}

TEST(ValidationRules, RelationshipTargets) {
  const std::string src = "word/_rels/document.xml.rels";
  // Relative targets start at the folder above _rels, here word. Climbing past the package root
  // stops there, so "../../x.xml" gives x.xml. A query or fragment is cut off and %20 is decoded,
  // while the malformed %zz stays as written. An empty target resolves to the folder word itself.
  std::pair<std::string, std::string> cases[] = {
      {"media/image1.png", "word/media/image1.png"}, {"../customXml/item1.xml", "customXml/item1.xml"},
      {"/word/styles.xml", "word/styles.xml"},       {"styles.xml#top", "word/styles.xml"},
      {"media/image%201.png", "word/media/image 1.png"}, {"../../x.xml", "x.xml"},
      {"/word/../../x.xml", "x.xml"},                {"", "word"},
      {"a.xml?q=1", "word/a.xml"},                    {"bad%zz.xml", "word/bad%zz.xml"},
  };
  for (const auto& [target, name] : cases) EXPECT_EQ(resolve_rel_target(src, target), name) << target;

  TempDir dir;
  put_parts(dir.path(), {{"word/Styles.xml", "<a/>"}});
  // Id 1 is found as Styles.xml because case is ignored. Id 2 is skipped as External, and the
  // lower-case mode "internal" keeps Id 3 out of the check as well, although gone.xml does not
  // exist. Id 4 resolves to word, which exists only as a folder and so is no part. In Id 5 the
  // entity is not decoded, and the message shows it as written.
  std::string rels = "<Relationships><Relationship Id=\"1\" Target=\"styles.xml\"/>"
                     "<Relationship Id=\"2\" Target=\"http://example.com\" TargetMode=\"External\"/>"
                     "<Relationship Id=\"3\" Target=\"gone.xml\" TargetMode=\"internal\"/>"
                     "<Relationship Id=\"4\" Target=\"\"/><Relationship Id=\"5\" Target=\"a&amp;b.xml\"/>"
                     "</Relationships>";
  Findings f = check_internal_targets(dir.path(), src, rels);
  EXPECT_EQ(format_findings("P", f),
            "P:1 [pkg.rels.01 OPC] Internal Target '' resolves to missing part /word; P:1 [pkg.rels.01 OPC] Internal "
            "Target 'a&amp;b.xml' resolves to missing part /word/a&amp;b.xml");
  // Backslashes and upper case are accepted here too. The relationships of footnotes.xml are
  // refused, since that part is not the main one.
  EXPECT_TRUE(is_main_part_rels("XL\\_rels\\workbook.xml.rels"));
  EXPECT_FALSE(is_main_part_rels("word/_rels/footnotes.xml.rels"));
  // On a Unix system this file exists, so a true result would mean that the leading slash had led
  // the lookup out of the package folder.
  EXPECT_FALSE(package_part_exists(dir.path(), "/etc/passwd"));
}

TEST(ValidationRules, ThousandsOfMissingTargetsWalkThePackageOnce) {
  // 6,000 files and 6,000 targets missing from them: a walk of the folder
  // for each target took minutes.
  TempDir dir;
  std::string rels = "<Relationships>";
  for (int i = 0; i < 6000; ++i) {
    put_file(dir.path() / "word/media" / ("f" + std::to_string(i) + ".png"), "x");
    rels += "<Relationship Id=\"r" + std::to_string(i) + "\" Target=\"media/gone" + std::to_string(i) + ".png\"/>";
  }
  // The file is stored as media/f7.png, so this target is found only if the lookup ignores case.
  // It must not add to the 6000 findings; a case-sensitive lookup would give 6001.
  rels += "<Relationship Id=\"case\" Target=\"MEDIA/F7.PNG\"/></Relationships>";
  std::string out = run_bounded([&] {
    // The callable hands back a string, so the findings are reduced to their count and the last
    // message. That message names gone5999, which shows that findings keep the order of the
    // relationships.
    Findings f = check_internal_targets(dir.path(), "word/_rels/document.xml.rels", rels);
    return std::to_string(f.size()) + " " + f.back().message;
  }, 1ull << 30, 60);
  EXPECT_EQ(out, "6000 Internal Target 'media/gone5999.png' resolves to missing part /word/media/gone5999.png");
}

TEST(ValidationRules, MainPartOfThePackageRelationships) {
  auto rels = [](const std::string& body) { return std::string("<Relationships xmlns=\"") + kRelNs + "\">" + body + "</Relationships>"; };
  // The Id is built from the target, so relationships to different targets in one text get
  // different Ids. The extra attributes must bring their own leading space.
  auto rel = [](const std::string& type, const std::string& target, const std::string& extra = "") {
    return "<Relationship Id=\"r" + target + "\" Type=\"" + type + "\" Target=\"" + target + "\"" + extra + "/>";
  };
  // The Transitional and Strict forms of OOXML use different URIs for the same relationship, and
  // either has to lead to the main part.
  const std::string transitional = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
  const std::string strict = "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument";
  const std::string core = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
  // The first office document relationship that is not External wins, whatever stands before it,
  // and a leading "/" or "./" is removed. Having none and not being XML both give nullopt, so a
  // caller cannot tell the two apart from the result.
  struct Case {
    std::string rels;
    std::optional<std::string> target;
  } cases[] = {
      {rels(rel(core, "docProps/core.xml") + rel(transitional, "/word/main.xml")), "word/main.xml"},
      {rels(rel(strict, "./doc/x.xml")), "doc/x.xml"},
      {rels(rel(transitional, "http://x.test/d.xml", " TargetMode=\"External\"") + rel(transitional, "w/d.xml")), "w/d.xml"},
      {rels(rel(core, "docProps/core.xml")), std::nullopt},
      {"not xml <", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(office_document_target(c.rels), c.target) << c.rels;

  // A target the package lacks gives way to the usual name when that exists.
  TempDir dir;
  // The three lookups below share this folder, which gains one file before each of the later two,
  // so their order matters. First neither file exists, and the declared target is returned all the
  // same.
  put_parts(dir.path(), {{"_rels/.rels", rels(rel(transitional, "word/gone.xml"))}});
  using Found = std::expected<std::string, std::string>;
  EXPECT_EQ(locate_main_part(dir.path(), "word/document.xml"), Found("word/gone.xml"));
  put_parts(dir.path(), {{"word/document.xml", "<a/>"}});
  EXPECT_EQ(locate_main_part(dir.path(), "word/document.xml"), Found("word/document.xml"));
  // The declared target now exists and wins over word/document.xml, which is still there: the
  // usual name is a fallback and not a preference.
  put_parts(dir.path(), {{"word/gone.xml", "<a/>"}});
  EXPECT_EQ(locate_main_part(dir.path(), "word/document.xml"), Found("word/gone.xml"));
}

TEST(ValidationRules, DocumentBodyAndTables) {
  const std::string b1 = "[wml.body.01 ISO-IEC29500-4_2016/wml.xsd#EG_ContentBlockContent] ";
  const std::string b2 = "[wml.body.02 ISO-IEC29500-4_2016/wml.xsd#CT_Body] ";
  const std::string t1 = "[wml.tbl.01 ISO-IEC29500-4_2016/wml.xsd#CT_Tbl] ";
  const std::string tc1 = "[wml.tc.01 ISO-IEC29500-4_2016/wml.xsd#CT_Tc] ";
  auto doc = [](const std::string& body) { return "<w:document><w:body>" + body + "</w:body></w:document>"; };
  // Put in front of the rows when a case is not about table properties. Each row that opens before
  // both elements were seen is reported: with tblGrid after the second row there are two findings,
  // and the third row passes. A nested table keeps its own account, so the outer grid does not
  // excuse the inner table.
  const std::string grid = "<w:tblPr/><w:tblGrid/>";
  // Two sectPr at the end give only the count finding, but one followed by a paragraph also breaks
  // the rule on the last child. What is inside an sdt is not held against the body. A cell needs a
  // block-level child of its own: tcPr or sdt alone is not enough, and neither is a paragraph
  // inside a misplaced tr. That tr is reported as it opens, the lack of content after it.
  check_table("document", check_document_body,
              {
                  {doc("<w:p/><w:tbl>" + grid + "<w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl><w:sectPr/>"), ""},
                  {"<Document/>", "P [wml.doc.01 ISO-IEC29500-4_2016/wml.xsd#CT_Document] root must be document, got "
                                  "Document"},
                  {"", "P [wml.doc.01 ISO-IEC29500-4_2016/wml.xsd#CT_Document] root must be document, got "},
                  {doc("<w:p/><w:sectPr/><w:p/>"), "P:1 " + b2 + "sectPr must be the last child of body"},
                  {doc("<w:p/><w:sectPr/><w:sectPr/>"), "P " + b2 + "body must contain at most one sectPr"},
                  {doc("<w:sectPr/><w:p/><w:sectPr/>"), "P:1 " + b2 + "sectPr must be the last child of body; P " + b2 +
                                                            "body must contain at most one sectPr"},
                  {doc("<w:r/><w:tr/><x/><w:Choice/><w:altChunk/><w:bookmarkStart/><w:sdt><w:r/></w:sdt>"),
                   "P:1 " + b1 + "body must not contain run-level element 'r'; P:1 " + b1 +
                       "unexpected element 'tr' under body; P:1 " + b1 + "unexpected element 'x' under body"},
                  {doc("<w:tbl><w:tblPr/><w:tr><w:tc><w:p/></w:tc></w:tr><w:tr><w:tc><w:p/></w:tc></w:tr>"
                       "<w:tblGrid/><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"),
                   "P:1 " + t1 + "tbl must contain tblPr and tblGrid before first tr; P:1 " + t1 +
                       "tbl must contain tblPr and tblGrid before first tr"},
                  {doc("<w:tbl>" + grid + "<w:tc/><w:tr><w:tc><w:tcPr/></w:tc><w:tc><w:sdt/></w:tc><w:p/></w:tr></w:tbl>"),
                   "P:1 [wml.tbl.02 ISO-IEC29500-4_2016/wml.xsd#EG_ContentRowContent] tbl must not contain 'tc' "
                   "directly; P:1 " + tc1 + "tc must contain at least one block-level element; P:1 " + tc1 +
                       "tc must contain at least one block-level element; P:1 [wml.tr.01 "
                       "ISO-IEC29500-4_2016/wml.xsd#EG_ContentCellContent] tr must not contain 'p' directly"},
                  {doc("<w:tbl>" + grid + "<w:tr><w:tc><w:tbl><w:tblPr/><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"
                       "</w:tc></w:tr></w:tbl>"),
                   "P:1 " + t1 + "tbl must contain tblPr and tblGrid before first tr"},
                  {doc("<w:tbl>" + grid + "<w:tr><w:tc><w:p/><w:tr><w:tc><w:p/></w:tc></w:tr></w:tc></w:tr></w:tbl>"),
                   "P:1 [wml.tc.02 ISO-IEC29500-4_2016/wml.xsd#CT_Tc] tc must not contain tr"},
                  {doc("<w:tbl>" + grid + "<w:tr><w:tc><w:tr><w:tc><w:p/></w:tc></w:tr></w:tc></w:tr></w:tbl>"),
                   "P:1 [wml.tc.02 ISO-IEC29500-4_2016/wml.xsd#CT_Tc] tc must not contain tr; P:1 " + tc1 +
                       "tc must contain at least one block-level element"},
              });
  // An empty glossaryDocument passes, so no body is demanded here. The rule id is the one used for
  // the main document, but the schema type named with it differs.
  check_table("glossary", check_glossary_document,
              {{"<w:glossaryDocument/>", ""},
               {"<w:document/>", "P [wml.doc.01 ISO-IEC29500-4_2016/wml.xsd#CT_GlossaryDocument] root must be "
                                 "glossaryDocument, got document"}});
}

TEST(ValidationRules, CommentConsistency) {
  const std::string spec = "[wml.comment.consistency ISO-IEC29500-4_2016/wml.xsd#CT_Comment_reference] ";
  // Has no namespace, so these cases also show that finding the headers does not depend on it.
  const std::string rels_head = "<Relationships>";
  const std::string type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The parts are written to disk, while the document text is passed in directly and never stored.
  // Ids are listed in sorted order, 2 and 1 giving [1, 2], and commentRangeStart is no reference.
  // A header counts when a headerReference uses its relationship, hence 3 stays open. Footnotes
  // are read from word/footnotes.xml although the relationship points into media. In the reply
  // case the repeated comment 2 is no fault.
  struct C {
    std::map<std::string, std::string> parts;
    std::string document;
    std::string expected;
  } cases[] = {
      {{{"word/comments.xml", "<w:comments><w:comment w:id=\"0\"/><w:comment w:id=\"1\"/></w:comments>"}},
       "<w:commentReference w:id=\"0\"/>",
       "P " + spec + "comments present without matching commentReference in document.xml: [1]"},
      {{}, "<w:commentReference w:id=\"5\"/><w:commentRangeStart w:id=\"9\"/>",
       "P " + spec + "commentReference present without matching comment in comments.xml: [5]"},
      {{{"word/comments.xml", "<w:comments><w:comment w:id=\"2\"/><w:comment w:id=\"1\"/></w:comments>"}},
       "<w:commentReference w:id=\"7\"/>",
       "P " + spec + "comments present without matching commentReference in document.xml: [1, 2]; P " + spec +
           "commentReference present without matching comment in comments.xml: [7]"},
      // Referenced from a used header and from the footnotes; an unused header is not read.
      {{{"word/comments.xml", "<w:comments><w:comment w:id=\"1\"/><w:comment w:id=\"2\"/><w:comment w:id=\"3\"/></w:comments>"},
        {"word/_rels/document.xml.rels",
         rels_head + "<Relationship Id=\"rH\" Type=\"" + type + "header\" Target=\"Header1.XML\"/>" +
             "<Relationship Id=\"rU\" Type=\"" + type + "header\" Target=\"header2.xml\"/>" +
             "<Relationship Id=\"rF\" Type=\"" + type + "footnotes\" Target=\"media/footnotes.xml\"/></Relationships>"},
        {"word/header1.xml", "<w:hdr><w:commentReference w:id=\"1\"/></w:hdr>"},
        {"word/header2.xml", "<w:hdr><w:commentReference w:id=\"3\"/></w:hdr>"},
        {"word/footnotes.xml", "<w:footnotes><w:commentReference w:id=\"2\"/></w:footnotes>"}},
       "<w:sectPr><w:headerReference r:id=\"rH\"/></w:sectPr>",
       "P " + spec + "comments present without matching commentReference in document.xml: [3]"},
      // A reply needs no reference of its own, but only with the extended part.
      {{{"word/comments.xml", "<w:comments><w:comment w:id=\"1\"><w:p w14:paraId=\"AA\"/></w:comment>"
                              "<w:comment w:id=\"2\"><w:p w14:paraId=\"BB\"/></w:comment><w:comment w:id=\"2\"/></w:comments>"},
        {"word/commentsExtended.xml", "<w15:commentsEx><w15:commentEx w15:paraId=\"BB\" w15:paraIdParent=\"AA\"/>"
                                      "</w15:commentsEx>"}},
       "<w:commentReference w:id=\"1\"/>", ""},
      {{{"word/comments.xml", "<w:comments><w:comment w:id=\"1\"><w:p w14:paraId=\"AA\"/></w:comment>"
                              "<w:comment w:id=\"2\"><w:p w14:paraId=\"BB\"/></w:comment></w:comments>"}},
       "<w:commentReference w:id=\"1\"/>",
       "P " + spec + "comments present without matching commentReference in document.xml: [2]"},
  };
  // Each case gets its own folder, since a comments.xml or commentsExtended.xml left by an earlier
  // case would change the result of the next.
  for (const auto& c : cases) {
    TempDir dir;
    put_parts(dir.path(), c.parts);
    Findings f = check_comment_consistency(dir.path(), c.document);
    EXPECT_EQ(f.empty() ? "" : format_findings("P", f), c.expected) << c.document;
  }
}

TEST(ValidationRules, Presentation) {
  const std::string s1 = "[pml.sld.01 ISO-IEC29500-4_2016/pml.xsd#CT_Slide] ";
  const std::string s2 = "[pml.sld.02 ISO-IEC29500-4_2016/pml.xsd#CT_Slide] ";
  // Prefixes are ignored, so a bare sld is accepted as root. An AlternateContent in first place
  // satisfies the rule on cSld even when its Choice is empty and cSld comes after it. When there
  // is no child to point at, the finding has no line.
  check_table("slide", check_slide,
              {
                  {"<p:sld><p:cSld/></p:sld>", ""},
                  {"<?xml version=\"1.0\"?>", "P " + s1 + "root must be sld, got "},
                  {"<sld>x\ny<p:extLst/><p:cSld/></sld>", "P:2 " + s2 + "first child of sld must be cSld, got extLst"},
                  {"<p:sld/>", "P " + s2 + "sld must contain cSld"},
                  {"<p:sld><mc:AlternateContent><mc:Choice><p:cSld/></mc:Choice></mc:AlternateContent></p:sld>", ""},
                  {"<p:sld><mc:AlternateContent><mc:Choice/></mc:AlternateContent><p:cSld/></p:sld>", ""},
              });
  const std::string p2 = "[pml.pres.02 ISO-IEC29500-4_2016/pml.xsd#CT_Presentation] ";
  const std::string p3 = "[pml.pres.03 ISO-IEC29500-4_2016/pml.xsd#CT_Presentation] ";
  const std::string p4 = "[pml.pres.04 ISO-IEC29500-4_2016/pml.xsd#CT_SlideSize] ";
  // Attributes only have to be present: cy="" passes. A notesSz in Choice and another in Fallback
  // count as one, because only one of the branches takes effect. sldSz itself may be absent, but
  // once present it needs both cx and cy.
  check_table("presentation", check_presentation,
              {
                  {"<p:presentation><p:sldSz cx=\"1\" cy=\"\"/><p:notesSz/><p:extLst/><mc:Choice/></p:presentation>",
                   ""},
                  {"<p:pres/>", "P [pml.pres.01 ISO-IEC29500-4_2016/pml.xsd#CT_Presentation] root must be "
                                "presentation, got pres"},
                  {"<p:presentation/>", "P " + p3 + "presentation must contain exactly one notesSz, found 0"},
                  {"<p:presentation><p:notesSz/><p:notesSz/></p:presentation>",
                   "P " + p3 + "presentation must contain exactly one notesSz, found 2"},
                  {"<p:presentation><mc:AlternateContent><mc:Choice><p:notesSz/></mc:Choice><mc:Fallback><p:notesSz/>"
                   "</mc:Fallback></mc:AlternateContent></p:presentation>",
                   ""},
                  {"<p:presentation><p:notesSz/><p:cSld/><p:sldSz/></p:presentation>",
                   "P:1 " + p2 + "unexpected child 'cSld' under presentation; P:1 " + p4 + "sldSz missing @cx; P:1 " +
                       p4 + "sldSz missing @cy"},
              });
}

TEST(ValidationRules, Spreadsheet) {
  const std::string w2 = "[sml.wb.02 ISO-IEC29500-4_2016/sml.xsd#CT_Workbook] ";
  const std::string w3 = "[sml.wb.03 ISO-IEC29500-4_2016/sml.xsd#CT_Sheet] ";
  // An empty name is accepted, and the relationship id may be written r:id or plain id. Sheet
  // states are matched by case, so veryHidden passes and Hidden does not. Without a sheets element
  // only the count is reported, not the lack of a sheet; likewise the empty first sheets in the
  // last row draws no finding of its own.
  check_table("workbook", check_workbook,
              {
                  {"<workbook><sheets><sheet name=\"a\" sheetId=\"1\" r:id=\"r\"/><sheet name=\"\" sheetId=\"2\" "
                   "id=\"x\" state=\"veryHidden\"/></sheets></workbook>",
                   ""},
                  {"<book/>", "P [sml.wb.01 ISO-IEC29500-4_2016/sml.xsd#CT_Workbook] root must be workbook, got book"},
                  {"<workbook/>", "P " + w2 + "workbook must contain exactly one sheets element, found 0"},
                  {"<workbook><sheets/></workbook>",
                   "P [sml.wb.03 ISO-IEC29500-4_2016/sml.xsd#CT_Sheets] sheets must contain at least one sheet"},
                  {"<workbook><sheets/><sheets><sheet state=\"Hidden\"/></sheets></workbook>",
                   "P " + w2 + "workbook must contain exactly one sheets element, found 2; P:1 " + w3 +
                       "sheet missing @name; P:1 " + w3 + "sheet missing @sheetId; P:1 " + w3 +
                       "sheet missing relationship id (r:id or id); P:1 [sml.wb.04 "
                       "ISO-IEC29500-4_2016/sml.xsd#ST_SheetState] invalid sheet state 'Hidden'"},
              });
  // The same element can be right in one place and wrong in another: extLst is allowed in a row
  // but not directly in sheetData. An AlternateContent in sheetData is accepted without a look at
  // its children, so the x inside it is not reported, and v is only wrong as a direct child of
  // row.
  check_table("worksheet", check_worksheet,
              {
                  {"<worksheet><sheetData><row><c><v>1</v></c><extLst/></row><mc:AlternateContent><x/>"
                   "</mc:AlternateContent></sheetData></worksheet>",
                   ""},
                  {"<?xml version=\"1.0\"?>",
                   "P [sml.ws.01 ISO-IEC29500-4_2016/sml.xsd#CT_Worksheet] root must be worksheet, got "},
                  {"<worksheet/>", "P [sml.ws.02 ISO-IEC29500-4_2016/sml.xsd#CT_Worksheet] worksheet must contain "
                                   "exactly one sheetData, found 0"},
                  {"<worksheet><sheetData><c/><extLst/><row><v/></row></sheetData></worksheet>",
                   "P:1 [sml.ws.03 ISO-IEC29500-4_2016/sml.xsd#CT_SheetData] sheetData must only contain row, got "
                   "'c'; P:1 [sml.ws.03 ISO-IEC29500-4_2016/sml.xsd#CT_SheetData] sheetData must only contain row, "
                   "got 'extLst'; P:1 [sml.ws.04 ISO-IEC29500-4_2016/sml.xsd#CT_Row] row must only contain c or "
                   "extLst, got 'v'"},
              });
}

}  // namespace
