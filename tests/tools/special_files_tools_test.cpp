// A FIFO, a character device or a huge sparse file under a document's name
// never hangs a tool nor makes it read without end: each call answers, in a
// child bounded in address space and time, with a clear refusal.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/bounded_child.h"
#include "support/temp_dir.h"
#include "tools/catalog.h"
#include "tools/registry.h"

namespace fs = std::filesystem;
using namespace pennorak;
namespace pnk_test = pennorak::testing;
using nlohmann::json;

namespace {

enum class Kind { Fifo, CharDevice, Sparse };

constexpr std::uint64_t kSparseSize = 64ull << 30;
// A tool still running after this long is taken as hung.
constexpr unsigned kHangGuardSeconds = 30;

constexpr const char* kTooLarge = "file is too large: 68719476736 bytes";
constexpr const char* kNoZip = "Not a zip archive";
constexpr const char* kNoPdfHeader = "can't find PDF header";

struct Row {
  const char* tool;
  const char* file;  // the special file, under the project root
  json args;
  // What the answer for the sparse file says: the size limit, or what a
  // reader that looks only at the file's ends finds there.
  const char* sparse = kTooLarge;
};

std::vector<Row> rows() {
  auto one = [](const char* file) { return json::array({file}); };
  return {
      {"fs_read", "a.txt", {{"path", "a.txt"}}},
      {"fs_patch", "a.txt", {{"path", "a.txt"}, {"edits", json::array({{{"old", "x"}, {"new", "y"}}})}}},
      {"office_read_to_markdown", "a.docx", {{"path", "a.docx"}}},
      {"office_read_to_markdown", "a.doc", {{"path", "a.doc"}}},
      {"office_convert", "a.doc", {{"path", "a.doc"}}},
      {"excel_read", "a.xlsx", {{"path", "a.xlsx"}}},
      {"excel_write", "a.xlsx", {{"path", "a.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", 1}}})}}},
      {"ooxml_unpack", "a.docx", {{"path", "a.docx"}, {"out_dir", "u"}}, kNoZip},
      {"docx_accept_changes", "a.docx", {{"path", "a.docx"}, {"out_path", "b.docx"}}},
      {"docx_extract_table", "a.docx", {{"path", "a.docx"}, {"out_dir", "t"}}, kNoZip},
      {"excel_describe", "a.xlsx", {{"path", "a.xlsx"}}, kNoZip},
      {"excel_describe", "a.xls", {{"path", "a.xls"}}},
      {"excel_normalize", "a.xlsx", {{"path", "a.xlsx"}, {"out_path", "n.csv"}}, kNoZip},
      {"data_query", "a.csv", {{"sources", json::array({{{"name", "t"}, {"path", "a.csv"}}})}, {"sql", "SELECT 1"}}},
      {"data_query", "a.xlsx", {{"sources", json::array({{{"name", "t"}, {"path", "a.xlsx"}}})}, {"sql", "SELECT 1"}}},
      {"data_query", "a.xls", {{"sources", json::array({{{"name", "t"}, {"path", "a.xls"}}})}, {"sql", "SELECT 1"}}},
      {"xlsx_recalc", "a.xlsx", {{"path", "a.xlsx"}}},
      // The PDF libraries read what they need, at any size, but a file past
      // the whole-read limit is never scanned for repair.
      {"pdf_merge", "a.pdf", {{"inputs", one("a.pdf")}, {"out_path", "m.pdf"}}, kNoPdfHeader},
      {"pdf_split", "a.pdf", {{"path", "a.pdf"}, {"ranges", "1"}, {"out_path", "s.pdf"}}, kNoPdfHeader},
      {"pdf_rotate", "a.pdf", {{"path", "a.pdf"}, {"rotation", 90}, {"out_path", "r.pdf"}}, kNoPdfHeader},
      {"pdf_delete_pages", "a.pdf", {{"path", "a.pdf"}, {"pages", json::array({1})}, {"out_path", "d.pdf"}}, kNoPdfHeader},
      {"pdf_render_pages", "a.pdf", {{"path", "a.pdf"}}, kNoPdfHeader},
      {"pdf_read", "a.pdf", {{"path", "a.pdf"}}, kNoPdfHeader},
      {"office_read_to_markdown", "a.pdf", {{"path", "a.pdf"}}, kNoPdfHeader},
      // The compiler's own, lower limit on one file.
      {"typst_to_pdf", "a.typ", {{"path", "a.typ"}, {"out_path", "t.pdf"}},
       "file is too large: 68719476736 bytes (limit 134217728"},
      {"markdown_to_html", "a.md", {{"path", "a.md"}, {"out_path", "m.html"}, {"profile", "report"}},
       "Markdown 超过规模上限（68719476736 字节 > 524288 字节）"},
      {"image_info", "a.png", {{"paths", one("a.png")}}, "Not a PNG file"},
      {"skill_run", "a.js", {{"path", "a.js"}}},
  };
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Fifo:
      return "fifo";
    case Kind::CharDevice:
      return "char device";
    case Kind::Sparse:
      return "sparse file";
  }
  return "";
}

// Makes the special file; false when this system does not allow it.
bool make_special(const fs::path& path, Kind kind) {
  switch (kind) {
    case Kind::Fifo:
      return ::mkfifo(path.c_str(), 0644) == 0;
    case Kind::CharDevice:
      // The same device as /dev/zero: endless bytes.
      return ::mknod(path.c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0;
    case Kind::Sparse: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      bool ok = ::ftruncate(fd, static_cast<off_t>(kSparseSize)) == 0;
      ::close(fd);
      return ok;
    }
  }
  return false;
}

class SpecialFilesTools : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { registry = tools::build_tool_registry(); }

  // Every row on a fresh project holding the special file; the answers are
  // checked by `check`.
  void run_rows(const std::function<void(const Row&, const std::string&)>& check) {
    for (const Row& row : rows()) {
      pnk_test::TempDir dir;
      fs::path root = fs::canonical(dir.path());
      if (!make_special(root / row.file, GetParam())) GTEST_SKIP() << "cannot make a " << kind_name(GetParam());
      tools::ToolContext ctx;
      ctx.project_root = root;
      ctx.session_id = "s1";
      ctx.turn_id = "t1";
      std::string seen = pnk_test::run_bounded(
          [&] {
            auto r = tools::dispatch_tool(row.args, *registry, ctx, row.tool);
            return r ? r->dump() : tools::structured_tool_error(r.error()).dump();
          },
          1ull << 30, kHangGuardSeconds);
      SCOPED_TRACE(std::string(row.tool) + " on " + row.file + " (" + kind_name(GetParam()) + ")");
      EXPECT_FALSE(seen.starts_with("child died")) << seen;
      EXPECT_EQ(seen.find("panicked"), std::string::npos) << seen;
      check(row, seen);
    }
  }

  std::shared_ptr<const tools::ToolRegistry> registry;
};

TEST_P(SpecialFilesTools, EveryReaderAnswersWithARefusal) {
  run_rows([&](const Row& row, const std::string& seen) {
    const char* expected = GetParam() == Kind::Sparse ? row.sparse : "not a regular file";
    EXPECT_NE(seen.find(expected), std::string::npos) << seen;
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFilesTools, ::testing::Values(Kind::Fifo, Kind::CharDevice, Kind::Sparse),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::Fifo:
                               return std::string("Fifo");
                             case Kind::CharDevice:
                               return std::string("CharDevice");
                             case Kind::Sparse:
                               return std::string("Sparse");
                           }
                           return std::string();
                         });

}  // namespace
