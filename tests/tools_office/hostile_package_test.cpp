// Every reader of a Word, Excel or PowerPoint package opens it the one
// guarded way: a bomb, an entry that lies about its size, a huge part of an
// unpacked folder and a password-protected file each get a clear answer,
// quickly and within a bounded address space.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tools/ooxml/docx_style_lint.h"
#include "tools/data/docx_tables.h"
#include "tools/data/mod.h"
#include "tools/data/xlsx_reader.h"
#include "tools/data/excel.h"
#include "tools/office/office.h"
#include "tools/office/office_markdown.h"
#include "tools/ooxml/comment.h"
#include "tools/ooxml/mod.h"
#include "tools/ooxml/redline.h"
#include "tools/ooxml/validate/mod.h"
#include "tools/ooxml/zip_archive.h"
#include "support/bounded_child.h"
#include "tools_office/office_fixture.h"
#include "tools_office/package_fixture.h"

namespace pennorak::testing {
namespace {

using nlohmann::json;
// Found beside this source through __FILE__, so the source tree must still be in place when the
// test runs.
const fs::path kMakeZip = fs::path(__FILE__).parent_path() / "make_zip.py";

// Turns either outcome into one searchable string: an error is its bare text, a success starts
// with "OK ". Only the first 200 bytes of a success are kept, so a search in it sees just its
// beginning.
std::string text_of(const tools::ToolResult& r) { return r ? "OK " + r->dump().substr(0, 200) : r.error().text(); }
template <class T>
std::string text_of(const std::expected<T, std::string>& r) {
  return r ? std::string("OK") : r.error();
}
template <class T>
std::string text_of(const std::expected<T, tools::ToolError>& r) {
  return r ? std::string("OK") : r.error().text();
}

class HostilePackageTest : public OfficeProject {
 protected:
  // Runs in a shell: the paths are quoted, but kind is not and must stay a single plain word. A
  // failed ASSERT leaves only this helper, so the calling test goes on and then fails at its own
  // checks.
  void make_zip(const std::string& name, const std::string& kind) {
    ASSERT_EQ(run("python3 '" + kMakeZip.string() + "' '" + (root_ / name).string() + "' " + kind), 0) << kind;
  }

  using Reader = std::function<std::string(const fs::path&)>;
  // The keys are the names the cases list, and at() throws on a name that is not here. Some of the
  // readers capture the fixture to reach root_, so the map must not outlive the test.
  std::map<std::string, Reader> readers() {
    return {
        {"markdown", [](const fs::path& p) { return text_of(tools::read_office_as_markdown(p)); }},
        {"workbook",
         [](const fs::path& p) {
           // Either opening the workbook or reading its first sheet may be the step that refuses,
           // so the error of both is passed on as the answer.
           auto book = tools::data::XlsxWorkbook::open(p);
           if (!book) return book.error();
           return text_of(book->read_sheet_at(0));
         }},
        {"style lint", [](const fs::path& p) { return text_of(tools::lint_docx_style(p)); }},
        {"tables",
         [this](const fs::path& p) { return text_of(tools::data::extract_docx_tables(root_, p, root_ / "tables", std::nullopt)); }},
        {"accept changes",
         [this](const fs::path& p) { return text_of(tools::ooxml::accept_tracked_changes(root_, p, root_ / "accepted.docx")); }},
    };
  }
};

TEST_F(HostilePackageTest, EveryReaderRefusesBombsAndLyingSizesWithinBoundedMemory) {
  const std::string entry_ratio = "word/document.xml expands more than 500 times; refusing to open a likely zip bomb";
  // 268435456 bytes is 256 MiB. Only this tail of the message is matched, since the size before it
  // depends on the generated file.
  const std::string part_cap = "bytes, more than the limit of 268435456 bytes for one part";
  const std::string lies = "entry larger than its stated size";
  // One generated file, the readers that must refuse it and the piece of the message each has to
  // give. A docx goes to four readers, a workbook to two.
  struct Case {
    std::string kind;
    std::string file;
    std::vector<std::string> readers;
    std::string expected;
  } cases[] = {
      {"huge-docx", "huge.docx", {"markdown", "style lint", "tables", "accept changes"}, entry_ratio},
      {"lying-docx", "lying.docx", {"markdown", "style lint", "tables", "accept changes"}, lies},
      {"huge-xlsx", "huge.xlsx", {"markdown", "workbook"}, part_cap},
      {"lying-xlsx", "lying.xlsx", {"markdown", "workbook"}, lies},
      {"many-pptx", "many.pptx", {"markdown"}, "archive expands more than 500 times its size; refusing to open a likely zip bomb"},
  };
  auto all = readers();
  for (const auto& c : cases) {
    make_zip(c.file, c.kind);
    for (const auto& name : c.readers) {
      SCOPED_TRACE(c.kind + " / " + name);
      // The call runs inside run_bounded and hands back only a string, so a reader that expands
      // the entry before checking it gives some other answer than the expected one.
      std::string answer = run_bounded([&] { return all.at(name)(root_ / c.file); });
      EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
    }
  }
  // Both docx cases went through the accept changes reader with this output path; a refusal must
  // not leave a file there.
  EXPECT_FALSE(fs::exists(root_ / "accepted.docx"));
}

TEST_F(HostilePackageTest, PartsOfAnUnpackedFolderAreReadWithinTheSameBound) {
  // The parts lie as plain files, so no zip directory states their sizes and the limit has to be
  // applied to the file itself.
  put_parts(root_ / "u", minimal_docx_parts());
  // A sparse 1.5 GiB part costs no disk.
  ASSERT_EQ(::truncate((root_ / "u/word/document.xml").c_str(), 1536ll << 20), 0);
  // The part is 1610612736 bytes, six times the limit. The comment tool and the validator work on
  // the same folder one after the other, and both must name the part.
  const std::string expected = "document.xml is larger than the limit of 268435456 bytes for one part";
  std::string comment = run_bounded([&] {
    return text_of(tools::ooxml::add_docx_comment(root_ / "u", {.id = 0, .text = "note", .parent = std::nullopt, .paragraph_index = 0, .text_hint = std::nullopt}));
  });
  EXPECT_NE(comment.find(expected), std::string::npos) << comment;
  std::string validated = run_bounded([&] { return text_of(tools::ooxml::validate_package(root_ / "u", std::nullopt)); });
  EXPECT_NE(validated.find(expected), std::string::npos) << validated;
}

TEST_F(HostilePackageTest, WholePartReadsStayWithinThePartAndReaderBounds) {
  make_zip("bomb.docx", "bomb");  // one 4 MiB entry
  // Opens one reader with the given limits and reads the same entry twice through it. That
  // separates the two limits: a single part is 4 MiB, while the total read through this reader
  // reaches 8 MiB.
  auto read_twice = [&](const tools::ooxml::PackageLimits& limits) {
    auto zip = tools::ooxml::ZipReader::open(root_ / "bomb.docx", limits);
    if (!zip) return zip.error();
    auto index = zip->find("word/media/big.bin");
    for (int i = 0; i < 2; ++i)
      if (auto r = zip->read_all(*index); !r) return r.error();
    return std::string("OK");
  };
  // The default limits leave room for both reads.
  EXPECT_EQ(read_twice({}), "OK");
  // 1 << 20 is 1048576 bytes, so the 4194304 byte part is already too large by itself.
  EXPECT_EQ(read_twice({.max_part_bytes = 1 << 20}),
            "part word/media/big.bin expands to 4194304 bytes, more than the limit of 1048576 bytes for one part");
  // 6 << 20 is 6291456 bytes. The first read fits with 4194304, the second would bring the total
  // to 8388608 and is refused: reading a part again counts again.
  EXPECT_EQ(read_twice({.max_read_bytes = 6 << 20}),
            "reading part word/media/big.bin would take the parts read from this package past 6291456 bytes; refusing "
            "to read more of it");
}

TEST_F(HostilePackageTest, PasswordProtectedFilesSaySoInEveryTool) {
  const std::string expected = tools::ooxml::kPasswordProtectedText;
  // The same kind of file under three extensions, so the answer cannot depend on which format the
  // name promises.
  for (std::string name : {"locked.docx", "locked.xlsx", "locked.pptx"}) make_zip(name, "encrypted");
  struct Call {
    tools::ToolSpec spec;
    json args;
  } calls[] = {
      {tools::office_read_to_markdown_spec(), {{"path", "locked.docx"}}},
      {tools::office_read_to_markdown_spec(), {{"path", "locked.xlsx"}}},
      {tools::office_read_to_markdown_spec(), {{"path", "locked.pptx"}}},
      {tools::excel_read_spec(), {{"path", "locked.xlsx"}}},
      {tools::ooxml_unpack_spec(), {{"path", "locked.pptx"}, {"out_dir", "unpacked"}}},
      {tools::docx_accept_changes_spec(), {{"path", "locked.docx"}, {"out_path", "out.docx"}}},
      {tools::docx_extract_table_spec(), {{"path", "locked.docx"}, {"out_dir", "tables"}}},
  };
  for (const auto& c : calls) {
    // Several calls share a file, so the tool's name tells which one failed.
    SCOPED_TRACE(c.spec.name);
    std::string answer = text_of(call(c.spec, c.args));
    EXPECT_NE(answer.find(expected), std::string::npos) << answer;
  }
  // The lint is called directly and returns the bare text, so it is compared whole; the tools'
  // answers above may carry a prefix and are only searched.
  EXPECT_EQ(text_of(tools::lint_docx_style(root_ / "locked.docx")), expected);
}

}  // namespace
}  // namespace pennorak::testing
