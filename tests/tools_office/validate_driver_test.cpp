/*
 * Runs validate_package over package folders built on disk and pins the text it answers with. The
 * hand-made cases mostly begin with a minimal docx that passes, then overlay or damage parts, and
 * result reduces the outcome to one string to compare. Between them they fix the precedence of the
 * checks: content types and registrations stop the run before other parts are looked at, and a
 * parse error in a part replaces the rule findings of that part. Documents written by LibreOffice
 * guard the other side, that real files draw no finding.
 */
#include <gtest/gtest.h>

#include "package_fixture.h"
#include "tools/ooxml/validate/mod.h"

using namespace pennorak;
using namespace pennorak::tools::ooxml;
using namespace pennorak::testing;

namespace {

// Success becomes "OK" and failure the error's own text, so one string comparison covers both
// outcomes. The error text carries the prefix "execution error: " ahead of the findings, so
// expected strings have to include it or have it added.
std::string result(const std::filesystem::path& dir) {
  auto r = validate_package(dir);
  return r ? "OK" : r.error().text();
}

TEST(ValidatePackage, ContentTypesComeFirstAndAloneWhenBroken) {
  TempDir empty;
  EXPECT_EQ(result(empty.path()), "execution error: [Content_Types].xml: missing required part");

  // The untouched fixture has to pass first; otherwise a failure further down could come from the
  // fixture and not from the edits made to it.
  TempDir dir;
  put_parts(dir.path(), minimal_docx_parts());
  EXPECT_EQ(result(dir.path()), "OK");

  // Findings of the content types and the registrations together; the
  // broken document part is never reached.
  put_file(dir.path() / "[Content_Types].xml",
           std::string("<Types xmlns=\"") + kCtNs + "\"><Default Extension=\"rels\" ContentType=\"r\"/>"
           "<Override PartName=\"/word/document.xml\"/><Override PartName=\"/word/styles.xml\" ContentType=\"s\"/></Types>");
  // The content types just written have a Default for rels only, so an xml part needs its own
  // Override and this one has none. word/document.xml does have one: lacking @ContentType is
  // reported as a fault of the Override, yet the part still counts as registered.
  put_file(dir.path() / "customXml/item1.xml", "<a/>");
  put_file(dir.path() / "word/document.xml", "<w:document>");
  EXPECT_EQ(result(dir.path()),
            "execution error: [Content_Types].xml:1 [opc.ct.04 ecma/fouth-edition/opc-contentTypes.xsd#CT_Override] "
            "Override missing @ContentType; customXml/item1.xml [opc.ct.05 "
            "ecma/fouth-edition/opc-contentTypes.xsd#CT_Types] part /customXml/item1.xml is not registered in "
            "[Content_Types].xml");

  // With content types that do not parse there is nothing to look registrations up in, so the
  // parse error stands alone and item1.xml is no longer mentioned.
  put_file(dir.path() / "[Content_Types].xml", "<Types><Default></Types>");
  EXPECT_EQ(result(dir.path()),
            "execution error: [Content_Types].xml: XML parse error: mismatched end tag: expected </Default>, found "
            "</Types>");
}

TEST(ValidatePackage, PartsByPathWellFormednessAndUnreadParts) {
  // One changed part per case. Rule sets are chosen by path without regard to case, as
  // Word/Document.xml shows, but notes.XML with its upper-case extension is not read as XML and
  // passes. A part without a rule set, such as docProps/app.xml, must still be well formed. An
  // empty document.xml is no parse error: it reaches the root rule with an empty name. For invalid
  // UTF-8 the expected text starts without a part name.
  struct Case {
    std::string part, text, expected;
  } cases[] = {
      {"word/document.xml", "", "word/document.xml [wml.doc.01 ISO-IEC29500-4_2016/wml.xsd#CT_Document] root must "
                                "be document, got "},
      {"Word/Document.xml", "<w:document><w:body><w:r/></w:body></w:document>",
       "Word/Document.xml:1 [wml.body.01 ISO-IEC29500-4_2016/wml.xsd#EG_ContentBlockContent] body must not contain "
       "run-level element 'r'"},
      {"word/document.xml", "<w:document><w:body>", "word/document.xml: XML parse error: unexpected end of input: "
                                                   "element <w:body> is not closed"},
      {"docProps/app.xml", "<Properties a=\"1\" a=\"2\"/>",
       "docProps/app.xml: XML parse error: <Properties>: duplicate attribute a"},
      {"docProps/app.xml", "<Properties><x>no root rule</x></Properties>", "OK"},
      {"ppt/slides/deep/s.xml", "<p:sld/>", "ppt/slides/deep/s.xml [pml.sld.02 ISO-IEC29500-4_2016/pml.xsd#CT_Slide] "
                                            "sld must contain cSld"},
      {"xl/worksheets/sheet1.xml", "<worksheet/>", "xl/worksheets/sheet1.xml [sml.ws.02 "
                                                   "ISO-IEC29500-4_2016/sml.xsd#CT_Worksheet] worksheet must "
                                                   "contain exactly one sheetData, found 0"},
      {"word/glossary/document.xml", "<w:document/>", "word/glossary/document.xml [wml.doc.01 "
                                                      "ISO-IEC29500-4_2016/wml.xsd#CT_GlossaryDocument] root must be "
                                                      "glossaryDocument, got document"},
      {"word/media/image1.png", "<not xml", "OK"},
      {"word/notes.XML", "<not xml", "OK"},
      {"word/footnotes.xml", "\xFF\xFE<", "stream did not contain valid UTF-8"},
      {"word/x.xml", "<a b=\"T&C\"/>", "word/x.xml: XML parse error: <a> attribute b: '&' must start an entity"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_parts(dir.path(), minimal_docx_parts());
    // The fixture's lower-case folder has to go, or a case-sensitive file system would hold both
    // word and Word, and the valid document would be checked beside the one under test.
    if (c.part == "Word/Document.xml") std::filesystem::remove_all(dir.path() / "word");
    put_file(dir.path() / c.part, c.text);
    std::string r = result(dir.path());
    // "OK" is compared whole; failures only by their start, so each row pins the first finding and
    // leaves open what follows it.
    if (c.expected == "OK")
      EXPECT_EQ(r, "OK") << c.part;
    else
      EXPECT_TRUE(r.starts_with("execution error: " + c.expected)) << c.part << " -> " << r;
  }
}

// Each part is walked once for its well-formedness and all of its rule
// sets together; every rule still reports, in the order of the rule sets,
// and a fault anywhere in the part still wins over the findings before it.
TEST(ValidatePackage, OneWalkPerPartKeepsEveryRuleAndItsOrder) {
  // Opens document and body without closing them, so each case supplies its own end tags and can
  // leave the part broken after the body has already produced a finding.
  const std::string w = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  const std::string rels = std::string("<Relationships xmlns=\"") + kRelNs + "\"><Relationship Id=\"rH\" " +
                           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/header\" " +
                           "Target=\"header1.xml\"/></Relationships>";
  const std::string cc = " [wml.comment.consistency ISO-IEC29500-4_2016/wml.xsd#CT_Comment_reference] ";
  // The parts are laid over the minimal docx. In the first worksheet case the count "found 2" is
  // listed before 'v' and 'x', although the second sheetData stands after both: findings about the
  // worksheet's children precede those from inside sheetData, which keep document order.
  struct Case {
    std::map<std::string, std::string> parts;
    std::string expected;
  } cases[] = {
      {{{"word/document.xml",
         w + "<w:r/><w:sectPr/><w:tbl><w:tr><w:tc><w:tcPr/></w:tc></w:tr></w:tbl><w:p><w:commentReference w:id=\"4\"/>"
             "</w:p></w:body></w:document>"}},
       "word/document.xml:1 [wml.body.01 ISO-IEC29500-4_2016/wml.xsd#EG_ContentBlockContent] body must not contain "
       "run-level element 'r'; word/document.xml:1 [wml.body.02 ISO-IEC29500-4_2016/wml.xsd#CT_Body] sectPr must be "
       "the last child of body; word/document.xml:1 [wml.tbl.01 ISO-IEC29500-4_2016/wml.xsd#CT_Tbl] tbl must contain "
       "tblPr and tblGrid before first tr; word/document.xml:1 [wml.tc.01 ISO-IEC29500-4_2016/wml.xsd#CT_Tc] tc must "
       "contain at least one block-level element; word/document.xml" + cc +
           "commentReference present without matching comment in comments.xml: [4]"},
      // The comment referenced only from a header the document uses.
      {{{"word/document.xml", w + "<w:p/><w:sectPr><w:headerReference r:id=\"rH\"/></w:sectPr></w:body></w:document>"},
        {"word/_rels/document.xml.rels", rels},
        {"word/header1.xml", "<w:hdr><w:commentReference w:id=\"1\"/></w:hdr>"},
        {"word/comments.xml", "<w:comments><w:comment w:id=\"1\"/><w:comment w:id=\"2\"/></w:comments>"}},
       "word/document.xml" + cc + "comments present without matching commentReference in document.xml: [2]"},
      {{{"word/document.xml", w + "<w:r/><w:p a=\"&x;\"/></w:body></w:document>"}},
       "word/document.xml: XML parse error: <w:p> attribute a: "},
      {{{"word/document.xml", w + "<w:r/></w:body></w:document><x>"}}, "word/document.xml: XML parse error: "},
      {{{"xl/worksheets/s.xml", "<worksheet><sheetData><row><v/></row><x/></sheetData><sheetData/></worksheet>"}},
       "xl/worksheets/s.xml [sml.ws.02 ISO-IEC29500-4_2016/sml.xsd#CT_Worksheet] worksheet must contain exactly one "
       "sheetData, found 2; xl/worksheets/s.xml:1 [sml.ws.04 ISO-IEC29500-4_2016/sml.xsd#CT_Row] row must only "
       "contain c or extLst, got 'v'; xl/worksheets/s.xml:1 [sml.ws.03 ISO-IEC29500-4_2016/sml.xsd#CT_SheetData] "
       "sheetData must only contain row, got 'x'"},
      {{{"xl/worksheets/s.xml", "<worksheet><sheetData><row><v/></row></sheetData>"}},
       "xl/worksheets/s.xml: XML parse error: "},
      {{{"ppt/slides/s.xml", "<p:sld>x\ny<p:clrMapOvr/><p:cSld/></p:sld>"}},
       "ppt/slides/s.xml:2 [pml.sld.02 ISO-IEC29500-4_2016/pml.xsd#CT_Slide] first child of sld must be cSld, got "
       "clrMapOvr"},
      {{{"ppt/slides/s.xml", "<p:sld><p:cSld/><p:x a='1' a='2'/></p:sld>"}}, "ppt/slides/s.xml: XML parse error: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_parts(dir.path(), minimal_docx_parts());
    // Written second so that a case's parts replace the fixture's files of the same name,
    // word/document.xml above all.
    put_parts(dir.path(), c.parts);
    std::string r = result(dir.path());
    // Rule findings are compared in full, which also proves that nothing is missing, added or
    // reordered. Parse errors are compared by their start, since several rows leave the parser's
    // exact wording open.
    if (c.expected.find("XML parse error") == std::string::npos) {
      EXPECT_EQ(r, "execution error: " + c.expected);
    } else {
      EXPECT_TRUE(r.starts_with("execution error: " + c.expected)) << r;
    }
  }
}

TEST(ValidatePackage, LinksAreNeitherFollowedNorChecked) {
  // The bad file lives in a folder of its own, so the links are the only way from the package to
  // it.
  TempDir dir, outside;
  put_parts(dir.path(), minimal_docx_parts());
  // The unclosed element would be a parse error if either the file link or the directory link were
  // followed, so "OK" proves that both were passed over.
  put_file(outside.path() / "bad.xml", "<a>");
  std::filesystem::create_symlink(outside.path() / "bad.xml", dir.path() / "word/linked.xml");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "word/linked");
  EXPECT_EQ(result(dir.path()), "OK");
}

TEST(ValidatePackage, LibreOfficeDocumentsPass) {
  auto& office = OfficeFixtures::get();
  if (!office.available()) GTEST_SKIP() << "LibreOffice is not installed";
  for (std::string ext : {"docx", "xlsx", "pptx"}) {
    // A fresh folder for each format keeps parts of the docx from mixing with those of the xlsx or
    // pptx.
    TempDir dir;
    // A failed unzip ends the whole test here, as an empty or partial folder would only give a
    // misleading validation error.
    ASSERT_EQ(run("unzip -q '" + office.document(ext).string() + "' -d '" + dir.path().string() + "'"), 0);
    EXPECT_EQ(result(dir.path()), "OK") << ext;
  }
}

}  // namespace
