#include <gtest/gtest.h>

#include "package_fixture.h"
#include "tools/ooxml/validate/mod.h"

using namespace pennorak;
using namespace pennorak::tools::ooxml;
using namespace pennorak::testing;

namespace {

std::string result(const std::filesystem::path& dir) {
  auto r = validate_package(dir);
  return r ? "OK" : r.error().text();
}

TEST(ValidatePackage, ContentTypesComeFirstAndAloneWhenBroken) {
  TempDir empty;
  EXPECT_EQ(result(empty.path()), "execution error: [Content_Types].xml: missing required part");

  TempDir dir;
  put_parts(dir.path(), minimal_docx_parts());
  EXPECT_EQ(result(dir.path()), "OK");

  // Findings of the content types and the registrations together; the
  // broken document part is never reached.
  put_file(dir.path() / "[Content_Types].xml",
           std::string("<Types xmlns=\"") + kCtNs + "\"><Default Extension=\"rels\" ContentType=\"r\"/>"
           "<Override PartName=\"/word/document.xml\"/><Override PartName=\"/word/styles.xml\" ContentType=\"s\"/></Types>");
  put_file(dir.path() / "customXml/item1.xml", "<a/>");
  put_file(dir.path() / "word/document.xml", "<w:document>");
  EXPECT_EQ(result(dir.path()),
            "execution error: [Content_Types].xml:1 [opc.ct.04 ecma/fouth-edition/opc-contentTypes.xsd#CT_Override] "
            "Override missing @ContentType; customXml/item1.xml [opc.ct.05 "
            "ecma/fouth-edition/opc-contentTypes.xsd#CT_Types] part /customXml/item1.xml is not registered in "
            "[Content_Types].xml");

  put_file(dir.path() / "[Content_Types].xml", "<Types><Default></Types>");
  EXPECT_EQ(result(dir.path()),
            "execution error: [Content_Types].xml: XML parse error: mismatched end tag: expected </Default>, found "
            "</Types>");
}

TEST(ValidatePackage, PartsByPathWellFormednessAndUnreadParts) {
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
    if (c.part == "Word/Document.xml") std::filesystem::remove_all(dir.path() / "word");
    put_file(dir.path() / c.part, c.text);
    std::string r = result(dir.path());
    if (c.expected == "OK")
      EXPECT_EQ(r, "OK") << c.part;
    else
      EXPECT_TRUE(r.starts_with("execution error: " + c.expected)) << c.part << " -> " << r;
  }
}

TEST(ValidatePackage, LinksAreNeitherFollowedNorChecked) {
  TempDir dir, outside;
  put_parts(dir.path(), minimal_docx_parts());
  put_file(outside.path() / "bad.xml", "<a>");
  std::filesystem::create_symlink(outside.path() / "bad.xml", dir.path() / "word/linked.xml");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "word/linked");
  EXPECT_EQ(result(dir.path()), "OK");
}

TEST(ValidatePackage, LibreOfficeDocumentsPass) {
  auto& office = OfficeFixtures::get();
  if (!office.available()) GTEST_SKIP() << "LibreOffice is not installed";
  for (std::string ext : {"docx", "xlsx", "pptx"}) {
    TempDir dir;
    ASSERT_EQ(run("unzip -q '" + office.document(ext).string() + "' -d '" + dir.path().string() + "'"), 0);
    EXPECT_EQ(result(dir.path()), "OK") << ext;
  }
}

}  // namespace
