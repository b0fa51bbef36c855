/*
 * Checks that the document reader in the program's engine settings brings a Word file's text into
 * the project suggestion prompt, by zipping a minimal .docx into a temporary project folder and
 * looking for its converted heading.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "agent/suggest.h"
#include "shell/program_engine.h"
#include "support/temp_dir.h"
#include "tools/ooxml/zip_archive.h"

namespace pennorak::testing {
namespace {

namespace fs = std::filesystem;

// The starter suggestions of the running program read Word files too.
TEST(ProgramEngine, StarterPromptCarriesWordDocumentText) {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path parts = root / ".parts";
  fs::create_directories(parts / "_rels");
  fs::create_directories(parts / "word");
  std::ofstream(parts / "_rels/.rels")
      << "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Id=\"r1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/></Relationships>";
  std::ofstream(parts / "word/document.xml")
      << "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:pPr>"
         "<w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>Budget plan</w:t></w:r></w:p></w:body></w:document>";
  ASSERT_TRUE(tools::ooxml::write_zip(root / "plan.docx",
                                      {{"_rels/.rels", parts / "_rels/.rels"}, {"word/document.xml", parts / "word/document.xml"}},
                                      std::time(nullptr)));
  // The loose XML goes before the prompt is built, so plan.docx is the only file left in the
  // project folder.
  fs::remove_all(parts);
  std::string prompt = agent::build_project_suggestion_prompt(root, shell::program_engine_settings().read_document_markdown);
  // Outline level 0 in the paragraph becomes a single # of Markdown, under the ### line that names
  // the file.
  EXPECT_NE(prompt.find("### plan.docx\n# Budget plan"), std::string::npos) << prompt;
}

}  // namespace
}  // namespace pennorak::testing
