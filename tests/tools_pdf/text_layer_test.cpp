// The text layer against pdftotext on a table PDF that LibreOffice makes:
// cells set apart on the page come back as separate words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/command_output.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_engine.h"
#include "tools/pdf/pdf_text_quality.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;

// Splits at white space and sorts, so two readings compare equal whatever order or spacing they
// give their words, yet repeats still count. A glued "925Q2" is one word where "925 Q2" gives two,
// so the lists then differ.
std::vector<std::string> tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PdfTextLayer, TableCellsAndNumbersStaySeparateWordsAsPdftotextFindsThem) {
  if (std::system("command -v soffice >/dev/null 2>&1 && command -v pdftotext >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "LibreOffice or pdftotext is not installed";
  testing::TempDir dir;
  // Numbers and labels in adjacent cells, the shape that glued "925 Q2".
  std::string rows;
  for (int r = 0; r < 30; ++r) {
    rows += "<tr>";
    // Each pass adds a number cell and then a label cell, so row 0 starts 0, Q1, 101, Q2, the run
    // of words looked for at the end.
    for (int c = 0; c < 5; ++c)
      rows += "<td>" + std::to_string((r * 37 + c * 101) % 1000) + "</td><td>Q" + std::to_string(c % 4 + 1) + "</td>";
    rows += "</tr>";
  }
  // The stream is a temporary: it closes, and so flushes the page to disk, at the end of this
  // statement, before LibreOffice opens it.
  std::ofstream(dir.path() / "table.html") << "<html><body><table border=1 cellspacing=0 cellpadding=3>" << rows
                                           << "</table></body></html>";
  // A profile inside the temporary directory keeps this run apart from a LibreOffice the user has
  // open.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && soffice -env:UserInstallation=file://" +
                         (dir.path() / "profile").string() +
                         " --headless --norestore --convert-to pdf:writer_pdf_Export table.html >/dev/null 2>&1")
                            .c_str()),
            0);
  const fs::path pdf = dir.path() / "table.pdf";
  auto pages = extract_pdf_text(pdf, std::nullopt);
  ASSERT_TRUE(pages) << pages.error();
  std::string ours = join_page_texts(*pages);
  std::string reference = testing::command_output("pdftotext -enc UTF-8 '" + pdf.string() + "' -");
  EXPECT_EQ(tokens(ours), tokens(reference)) << ours;
  // Sorted words say nothing about order, so the first row is also checked as it reads.
  EXPECT_NE(ours.find("0 Q1 101 Q2"), std::string::npos) << ours;
}

}  // namespace
}  // namespace pennorak::tools
