/*
 * Shows that the office tools open documents with linked pictures without going to the network.
 * Helpers build a text document and a workbook around one picture address, which points at a
 * loopback listener that counts hits. Each test makes its documents first, starts the listener,
 * runs the tools and expects a count of zero. The first test then lets plain LibreOffice convert
 * the same workbook and expects a hit, which proves that the link and the listener work. The
 * second runs the whole program with namespaces refused, so the result has to hold without them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/loopback_listener.h"
#include "support/no_namespaces.h"
#include "support/run_tool.h"
#include "tools/data/recalc.h"
#include "tools/office/office.h"
#include "tools_office/office_fixture.h"
#include "tools_office/package_fixture.h"

namespace pennorak::testing {
namespace {

using nlohmann::json;

// A text document whose one picture is linked from the given address.
std::string linked_picture_fodt(const std::string& url) {
  // The raw string is cut in two around the address, which goes into the attribute as it stands,
  // so it must hold no quote, ampersand or angle bracket.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text><text:p>Linked picture<draw:frame draw:name="p" text:anchor-type="as-char" svg:width="2cm" svg:height="2cm"><draw:image xlink:href=")" +
         url + R"(" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame></text:p></office:text></office:body></office:document>)";
}

// A workbook with a formula and a drawing whose picture is linked from url.
std::map<std::string, std::string> linked_picture_xlsx_parts(const std::string& url) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  auto rels = [&](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + std::string(kRelNs) + "\">" + body +
           "</Relationships>";
  };
  // The reader reaches the picture by a chain of relationships: package, workbook, sheet, drawing,
  // address. Each r:id has to match an Id in the .rels part beside the part that uses it, or the
  // chain breaks before the link. B1 holds a formula without a stored value, so a recalculation
  // has something to work out.
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"" + std::string(kCtNs) +
           "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
           "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
           "<Override PartName=\"/xl/drawings/drawing1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/></Types>"},
      {"_rels/.rels", rels("<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/>")},
      {"xl/workbook.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"" + rel + "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       rels("<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>")},
      {"xl/worksheets/sheet1.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"" + rel + "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>A1*2</f></c></row></sheetData>"
       "<drawing r:id=\"rId1\"/></worksheet>"},
      {"xl/worksheets/_rels/sheet1.xml.rels",
       rels("<Relationship Id=\"rId1\" Type=\"" + rel + "/drawing\" Target=\"../drawings/drawing1.xml\"/>")},
      {"xl/drawings/drawing1.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
       "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" + rel + "\"><xdr:twoCellAnchor>"
       "<xdr:from><xdr:col>1</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>1</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from>"
       "<xdr:to><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>5</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to>"
       "<xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"2\" name=\"Picture 1\"/><xdr:cNvPicPr/></xdr:nvPicPr>"
       "<xdr:blipFill><a:blip r:link=\"rId1\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill>"
       "<xdr:spPr><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/></xdr:twoCellAnchor></xdr:wsDr>"},
      {"xl/drawings/_rels/drawing1.xml.rels",
       rels("<Relationship Id=\"rId1\" Type=\"" + rel + "/image\" Target=\"" + url + "\" TargetMode=\"External\"/>")},
  };
}

class OfficeNetworkTest : public OfficeProject {};

TEST_F(OfficeNetworkTest, LinkedPicturesAreNeverFetchedWhileLibreOfficeOpensADocument) {
  SKIP_WITHOUT_SOFFICE();
  LoopbackListener listener;
  // The port is already known before start() is called, which lets the address be written into
  // documents while nobody listens.
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/beacon.png";
  // Made before the port listens, so making it reaches nothing.
  make("fodt", linked_picture_fodt(url), "doc:MS Word 97", "linked.doc");
  // If the conversion had dropped or embedded the picture, a count of zero further down would
  // prove nothing.
  ASSERT_NE(read_file(root_ / "linked.doc").find(url), std::string::npos);
  TempDir parts;
  put_parts(parts.path(), linked_picture_xlsx_parts(url));
  // Zipping from inside the folder makes the entry names relative to the package root; the output
  // path is absolute because of the cd.
  ASSERT_EQ(run("cd '" + parts.path().string() + "' && zip -q -r '" + (root_ / "linked.xlsx").string() + "' ."), 0);
  listener.start();

  EXPECT_EQ(text(call(tools::office_convert_spec(), {{"path", "linked.doc"}})),
            R"(OK {"format":"docx","path":"linked-converted.docx"})");
  // Finding the document's text shows that the reader really opened the file, so the zero hits do
  // not come from a failed read.
  auto markdown = call(tools::office_read_to_markdown_spec(), {{"path", "linked.doc"}});
  ASSERT_TRUE(markdown) << text(markdown);
  EXPECT_NE(markdown->at("markdown").get<std::string>().find("Linked picture"), std::string::npos);
  EXPECT_TRUE(call(tools::xlsx_recalc_spec(), {{"path", "linked.xlsx"}})) << "xlsx_recalc";
  // One count covers the conversion, the read and the recalculation above.
  EXPECT_EQ(listener.hits(), 0);

  // LibreOffice as it comes does fetch them: the listener would have heard.
  ASSERT_TRUE(soffice_convert("linked.xlsx", "ods", "plain.ods"));
  // Waits at most 100 times 20 ms, two seconds, and stops at the first hit.
  for (int i = 0; i < 100 && listener.hits() == 0; ++i) ::usleep(20000);
  EXPECT_GT(listener.hits(), 0);
}

TEST_F(OfficeNetworkTest, WhereNoNamespaceCanBeMadeLibreOfficeStillFetchesNothing) {
  SKIP_WITHOUT_SOFFICE();
  LoopbackListener listener;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/beacon.png";
  make("fodt", linked_picture_fodt(url), "doc:MS Word 97", "linked.doc");
  listener.start();
  // The program itself, so the filter is set in a process of one thread.
  TempDir data;
  // The document is named relative to the project, so the root has to go along as --project.
  auto ran = run_tool_program({"tool", "office_convert", R"({"path":"linked.doc"})", "--project", root_.string()},
                              environment_with_data(data.path()),
                              [] { return refuse_namespaces(); });
  // Exit status and output file together show that the conversion ran; a program that gave up at
  // once would leave the count at zero too.
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_TRUE(std::filesystem::exists(root_ / "linked-converted.docx"));
  EXPECT_EQ(listener.hits(), 0);
}

}  // namespace
}  // namespace pennorak::testing
