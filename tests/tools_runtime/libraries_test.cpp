// Each document library builds its file inside a run; the files must open in
// programs of their own kind (unzip for the Office packages, then
// LibreOffice when present; Poppler for the PDF).
#include <cstdio>
#include <cstdlib>

#include "runtime_fixture.h"
#include "support/command_output.h"

namespace pennorak::tools::runtime {
namespace {
using nlohmann::json;

std::string shell(const std::string& cmd) { return pennorak::testing::command_output(cmd); }

// `command -v` exits with 0 only when the shell finds the tool, so checks that need a missing
// program are passed over instead of failing.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The text LibreOffice reads from an Office file, or "" when it is absent.
std::string office_text(const std::filesystem::path& file, const std::filesystem::path& out_dir, const char* filter) {
  if (!have("soffice")) return "";
  // The profile lives in the output directory, so the conversion shares no lock or settings with
  // another LibreOffice. The time limit keeps a stuck conversion from hanging the test.
  shell("cd '" + out_dir.string() + "' && timeout 120 soffice -env:UserInstallation=file://" + out_dir.string() +
        "/lo-profile --headless --convert-to '" + filter + "' --outdir '" + out_dir.string() + "' '" + file.string() +
        "' >/dev/null 2>&1");
  // The output's extension is the filter up to its colon: "txt:Text" gives "txt", and "pdf",
  // having no colon, is used whole. When the conversion fails there is no file to open and the
  // result is "", which fails the caller's search for text.
  std::ifstream in(out_dir / (file.stem().string() + "." + std::string(filter).substr(0, std::string(filter).find(':'))));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(RuntimeTest, ExcelJsWritesAWorkbook) {
  auto r = run(R"(async function main() {
  const wb = new ExcelJS.Workbook();
  const ws = wb.addWorksheet('数据');
  ws.addRow(['名称', '数量']);
  ws.addRow(['苹果', 3]);
  ws.getCell('B3').value = { formula: 'B2*2' };
  ws.getRow(1).font = { bold: true };
  return await wb.xlsx.writeFile('out/book.xlsx');
})");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(r->result, "out/book.xlsx");
  EXPECT_EQ(r->written_paths, std::vector<std::string>{"out/book.xlsx"});
  // A workbook is a zip package, so listing its sheet tests the file even where LibreOffice is
  // absent.
  EXPECT_NE(shell("unzip -l '" + (root_ / "out/book.xlsx").string() + "'").find("xl/worksheets/sheet1.xml"),
            std::string::npos);
  if (have("soffice")) {
    // Row 2 comes back as one comma-separated line, which shows that both the text and the number
    // survived.
    EXPECT_NE(office_text(root_ / "out/book.xlsx", root_, "csv:Text - txt - csv (StarCalc):44,34,76").find("苹果,3"),
              std::string::npos);
  }
}

TEST_F(RuntimeTest, DocxWritesADocument) {
  // The script returns a comparison, not the size, because the exact length of the packed document
  // is not fixed by the test. `fs` is used without a require.
  auto r = run(R"(const { Document, Packer, Paragraph, TextRun, HeadingLevel } = require('docx');
async function main() {
  const doc = new Document({ sections: [{ children: [
    new Paragraph({ text: '季度报告', heading: HeadingLevel.HEADING_1 }),
    new Paragraph({ children: [new TextRun({ text: '收入增长 12%', bold: true })] }),
  ] }] });
  const buf = await Packer.toBuffer(doc);
  fs.writeFileSync('report.docx', buf);
  return buf.length > 1000;
})");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(r->result, true);
  // The heading is sought in the raw XML, the bold run below in what LibreOffice reads, so each
  // paragraph is checked by a different reader.
  EXPECT_NE(shell("unzip -p '" + (root_ / "report.docx").string() + "' word/document.xml").find("季度报告"),
            std::string::npos);
  if (have("soffice")) {
    EXPECT_NE(office_text(root_ / "report.docx", root_, "txt:Text").find("收入增长 12%"), std::string::npos);
  }
}

TEST_F(RuntimeTest, PptxGenJsWritesAPresentation) {
  auto r = run(R"(async function main() {
  const pptx = new PptxGenJS();
  const slide = pptx.addSlide();
  slide.addText('年度总结', { x: 1, y: 1, w: 8, h: 1, fontSize: 32 });
  slide.addShape(pptx.ShapeType.rect, { x: 1, y: 3, w: 2, h: 1, fill: { color: 'FF0000' } });
  return await pptx.writeFile({ fileName: 'deck.pptx' });
})");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(r->result, "deck.pptx");
  EXPECT_NE(shell("unzip -p '" + (root_ / "deck.pptx").string() + "' ppt/slides/slide1.xml").find("年度总结"),
            std::string::npos);
  if (have("soffice")) {
    // The returned text is ignored, as it would be the bytes of a PDF; only the converted file
    // matters, since it appears only if LibreOffice could load the deck.
    office_text(root_ / "deck.pptx", root_, "pdf");
    EXPECT_TRUE(std::filesystem::exists(root_ / "deck.pdf"));
  }
}

TEST_F(RuntimeTest, PdfLibWritesAPdf) {
  // The second page is left blank, so the count of 2 comes from the pages themselves, not from
  // drawn text.
  auto r = run(R"(async function main() {
  const { PDFDocument, StandardFonts } = PDFLib;
  const pdf = await PDFDocument.create();
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  pdf.addPage([595, 842]).drawText('Hello from pdf-lib', { x: 50, y: 780, size: 18, font });
  pdf.addPage();
  pnk_write_bytes('hello.pdf', await pdf.save());
  return pdf.getPageCount();
})");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(r->result, 2);
  if (have("pdftotext")) {
    // pdfinfo comes with Poppler as pdftotext does, so the one check above covers both.
    EXPECT_NE(shell("pdfinfo '" + (root_ / "hello.pdf").string() + "' | grep Pages").find(" 2"), std::string::npos);
    EXPECT_NE(shell("pdftotext '" + (root_ / "hello.pdf").string() + "' -").find("Hello from pdf-lib"),
              std::string::npos);
  }
  // This look at the header needs no outside program, so it runs on every machine.
  EXPECT_EQ(get("hello.pdf").substr(0, 5), "%PDF-");
}

TEST_F(RuntimeTest, OnlyTheLibrariesTheScriptNamesAreLoaded) {
  // The probe must not name a library in the script's source, or it would cause the very load it
  // tests for. The names are therefore split by underscores that `g` removes only at run time:
  // 'Ex_celJS' becomes ExcelJS.
  const std::string names = "const g = (n) => typeof globalThis[n.replace(/_/g, '')];\n";
  json r = ok(names + "function main() { return [g('Ex_celJS'), g('do_cx'), g('Pptx_GenJS'), g('PDF_Lib'), 'out.pptx']; }");
  EXPECT_EQ(r, json::parse(R"(["undefined","undefined","undefined","undefined","out.pptx"])"));
  // The ending in 'x.docx' is enough to load docx, whereas 'out.pptx' above did not bring in
  // PptxGenJS.
  json d = ok(names + "function main() { return [g('do_cx'), g('Ex_celJS'), 'x.docx']; }");
  EXPECT_EQ(d, json::parse(R"(["object","undefined","x.docx"])"));
  // A workbook's addWorksheet names ExcelJS without saying so.
  json w = ok(names + "function main() { const workbook = 0; return [g('Ex_celJS'), 'addWorksheet']; }");
  EXPECT_EQ(w[0], "object");
}

}  // namespace
}  // namespace pennorak::tools::runtime
