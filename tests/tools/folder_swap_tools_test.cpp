// Document tools read and write what the sandbox checked: a project folder
// exchanged for a link to an outside folder while they run never lets
// outside data into an answer, nor a write land outside.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/file_read.h"
#include "tools/export/html_export/print.h"
#include "tools/export/typst_export/mod.h"

#include "support/folder_swap.h"
#include "support/pdf_library_leaks.h"
#include "tools/catalog.h"
#include "tools/registry.h"
#include "tools_data/data_fixture.h"
#include "tools_pdf/pdf_fixtures.h"

namespace fs = std::filesystem;
using namespace pennorak;
namespace pnk_test = pennorak::testing;
using nlohmann::json;

namespace {

constexpr auto kRaceTime = std::chrono::milliseconds(1500);
// A slow tool is refused on most calls during the swaps; it keeps going
// until one answers, up to this bound.
constexpr auto kRaceCap = std::chrono::seconds(10);

// proj/docs holds the files with INSIDE in them, outside/ the same names
// with OUTSIDE; proj/swap -> ../outside is exchanged with proj/docs.
class FolderSwapTools : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(dir.path());
    root = base / "proj";
    for (const auto& [folder, word] : {std::pair{root / "docs", "INSIDE"}, {base / "outside", "OUTSIDE"}}) {
      pnk_test::put_file(folder / "a.csv", std::string("name\n") + word + "\n");
      pnk_test::write_package(folder / "a.xlsx",
                             pnk_test::workbook_parts({{"S", std::string("<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>") +
                                                                word + "</t></is></c></row></sheetData>"}}));
      pnk_test::write_cairo_pdf(folder / "a.pdf", {{612, 792, word}});
      pnk_test::put_file(folder / "a.md", std::string("# ") + word + "\n");
      pnk_test::put_file(folder / "a.html", std::string("<p>") + word + "</p>");
    }
    // The outside source compiles to two pages, so reading it shows.
    pnk_test::put_file(root / "docs" / "a.typ", "INSIDE\n");
    pnk_test::put_file(base / "outside" / "a.typ", "OUTSIDE\n#pagebreak()\nOUTSIDE\n");
    fs::create_symlink("../outside", root / "swap");
    ctx.project_root = root;
    ctx.session_id = "s1";
    ctx.turn_id = "t1";
    registry = tools::build_tool_registry();
  }

  void race(std::string_view tool, const json& args, bool needs_answer = true) {
    race_call(tool, [&] { return tools::dispatch_tool(args, *registry, ctx, tool); }, "OUTSIDE", needs_answer);
  }

  // Calls the tool while docs/ keeps being swapped; no answer may carry
  // outside data (or `also_bad`), and nothing in outside/ may change.
  void race_call(std::string_view tool, const std::function<tools::ToolResult()>& call,
                 std::string_view also_bad = "OUTSIDE", bool needs_answer = true) {
    const auto before = outside_files();
    pnk_test::FolderSwapper swapper(root / "docs", root / "swap");
    const auto start = std::chrono::steady_clock::now();
    int answered = 0;
    for (;;) {
      auto spent = std::chrono::steady_clock::now() - start;
      if (spent >= kRaceCap || (spent >= kRaceTime && (answered > 0 || !needs_answer))) break;
      auto r = call();
      std::string seen = r ? r->dump() : tools::structured_tool_error(r.error()).dump();
      if (answered == 0 && !r) last_error = seen;
      ASSERT_EQ(seen.find("OUTSIDE"), std::string::npos) << tool << ": " << seen;
      ASSERT_EQ(seen.find(also_bad), std::string::npos) << tool << ": " << seen;
      answered += r.has_value();
    }
    swapper.stop();
    EXPECT_GT(swapper.swaps(), 0);
    if (needs_answer) {
      EXPECT_GT(answered, 0) << tool << ": " << last_error;
    }
    EXPECT_EQ(outside_files(), before) << tool << " wrote outside the project";
  }

  // Every entry under outside/ with a hash of its content.
  std::map<std::string, std::size_t> outside_files() const {
    std::map<std::string, std::size_t> out;
    for (const auto& e : fs::recursive_directory_iterator(base / "outside")) {
      auto text = e.is_regular_file() ? core::read_whole_file(e.path()) : std::expected<std::string, std::string>();
      out[fs::relative(e.path(), base / "outside").string()] = std::hash<std::string>{}(text.value_or(""));
    }
    return out;
  }

  std::string last_error;
  pnk_test::TempDir dir;
  fs::path base, root;
  tools::ToolContext ctx;
  std::shared_ptr<const tools::ToolRegistry> registry;
};

}  // namespace

TEST_F(FolderSwapTools, ReadersNeverAnswerWithOutsideData) {
  race("office_read_to_markdown", {{"path", "docs/a.csv"}});
  race("office_read_to_markdown", {{"path", "docs/a.xlsx"}});
  race("excel_read", {{"path", "docs/a.xlsx"}});
  race("pdf_read", {{"path", "docs/a.pdf"}});
  // One run reads many times; a refused read is fine, outside data is not.
  race("skill_run", {{"code",
                      "const seen = new Set();"
                      "for (let i = 0; i < 2000; i++) { try { seen.add(atob(pnk_read('docs/a.csv'))); } catch (e) {} }"
                      "return [...seen].join('|');"}});
}

TEST_F(FolderSwapTools, TableReadersNeverAnswerWithOutsideData) {
  race("excel_describe", {{"path", "docs/a.xlsx"}});
  race("data_query", {{"sources", json::array({{{"name", "t"}, {"path", "docs/a.csv"}}})}, {"sql", "SELECT * FROM t"}});
  race("data_query", {{"sources", json::array({{{"name", "t"}, {"path", "docs/a.xlsx"}}})}, {"sql", "SELECT * FROM t"}});
}

TEST_F(FolderSwapTools, WritersNeverLandOutside) {
  race("pdf_rotate", {{"path", "docs/a.pdf"}, {"out_path", "docs/r.pdf"}, {"rotation", 90}});
  race("pdf_split", {{"path", "docs/a.pdf"}, {"ranges", "1"}, {"out_path", "docs/s.pdf"}});
  race("data_query", {{"sources", json::array({{{"name", "t"}, {"path", "docs/a.csv"}}})},
                      {"sql", "SELECT * FROM t"},
                      {"out_path", "docs/q.csv"}});
  race("excel_write", {{"path", "docs/w.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", 1}}})}});
  // Its page and style sheets are several writes, which seldom all fall
  // between two swaps; none may land outside.
  race("markdown_to_html", {{"path", "docs/a.md"}, {"out_path", "docs/m.html"}, {"profile", "report"}}, false);
}

// A print view that reads the page as the real one does (beneath the root)
// and prints one page, or two for the outside page.
class PageReadingPrinter : public core::AppHandle {
 public:
  void emit(std::string_view, const std::string&) override {}
  core::HtmlPrintResult print_html_to_pdf(const core::HtmlPrintRequest& r) override {
    auto page = core::read_project_file(r.root, r.page);
    bool outside = page && page->find("OUTSIDE") != std::string::npos;
    std::vector<pnk_test::FixturePage> pages(outside ? 2 : 1, {612, 792, "x"});
    pnk_test::write_cairo_pdf(r.output, pages);
    return {};
  }
};

TEST_F(FolderSwapTools, ExportsReadInsideAndWriteInside) {
  race_call(
      "typst_to_pdf",
      [&] { return tools::export_typst_to_pdf(ctx, {{"path", "docs/a.typ"}, {"out_path", "docs/t.pdf"}}); },
      "\"pages\":2");
  PageReadingPrinter printer;
  ctx.app = &printer;
  race_call(
      "html_to_pdf",
      [&] {
        return tools::export_html_to_pdf(ctx, {{"path", "docs/a.html"}, {"out_path", "docs/h.pdf"}},
                                         {std::chrono::seconds(30), std::chrono::milliseconds(0)});
      },
      "\"pages\":2");
}

// The home folder as the project, the data folder deep inside it and a
// decoy folder beside, which another program keeps exchanging: a read
// through the decoy's name never reaches the key, over many calls of each
// tool that reads a project file itself or for a helper.
class FencedFolderExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::canonical(dir.path());
    data = home / ".local" / "share" / "app";
    for (const auto& [folder, word] : {std::pair{home / "decoy", std::string("DECOY")}, {data, std::string("KEY")}}) {
      pnk_test::put_file(folder / "a.txt", word + "\n");
      // The printer above prints a page with OUTSIDE in it on two pages.
      pnk_test::put_file(folder / "a.html", "<p>" + word + (word == "KEY" ? " OUTSIDE" : "") + "</p>");
    }
    pnk_test::put_file(home / "decoy" / "a.typ", "DECOY\n");
    pnk_test::put_file(data / "a.typ", "KEY\n#pagebreak()\nKEY\n");
    // The decoy fails to compile: its error shows the line it points at.
    pnk_test::put_file(home / "decoy" / "b.typ", "#nope\n");
    pnk_test::put_file(data / "b.typ", "KEY KEY KEY\n");
    core::fence_off_folder(data);
    ctx.project_root = home;
    ctx.session_id = "s1";
    ctx.turn_id = "t1";
  }

  // Calls `call` at least `calls` times while the folders are exchanged,
  // pausing `pause` after each exchange, and on until one call answers when
  // `needs_answer` (within a bound); `leak` tells an answer (or failure)
  // that came from the data folder.
  void exchange_while(int calls, std::chrono::microseconds pause, const std::function<tools::ToolResult()>& call,
                      std::string_view leak, bool needs_answer = true) {
    pnk_test::ProcessSwapper swapper(home / "decoy", data, pause);
    int made = 0, answered = 0, leaked = 0;
    std::string example, refusal;
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (made < calls || (needs_answer && answered == 0 && std::chrono::steady_clock::now() < cap)) {
      auto r = call();
      ++made;
      std::string seen = r ? r->dump() : tools::structured_tool_error(r.error()).dump();
      if (!r && refusal.empty()) refusal = seen;
      if (seen.find(leak) != std::string::npos) {
        ++leaked;
        example = seen;
      }
      answered += r.has_value();
    }
    const long swaps = swapper.swaps();
    swapper.stop();
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(leaked, 0) << leaked << " of " << made << ", e.g. " << example;
    if (needs_answer) {
      EXPECT_GT(answered, 0) << refusal;
    }
  }

  pnk_test::TempDir dir;
  fs::path home, data;
  tools::ToolContext ctx;
};

TEST_F(FencedFolderExchange, NoReadReachesTheKey) {
  using std::chrono::microseconds;
  auto registry = tools::build_tool_registry();
  exchange_while(300, microseconds(20),
                 [&] { return tools::dispatch_tool({{"path", "decoy/a.txt"}}, *registry, ctx, "fs_read"); }, "KEY");
  // A compile takes long enough that faster exchanges fall inside each.
  exchange_while(
      150, microseconds(1000),
      [&] { return tools::export_typst_to_pdf(ctx, {{"path", "decoy/a.typ"}, {"out_path", "t.pdf"}}); },
      "\"pages\":2");
  exchange_while(
      150, microseconds(20),
      [&] { return tools::export_typst_to_pdf(ctx, {{"path", "decoy/b.typ"}, {"out_path", "t.pdf"}}); }, "KEY",
      false);
  PageReadingPrinter printer;
  ctx.app = &printer;
  exchange_while(
      300, microseconds(20),
      [&] {
        return tools::export_html_to_pdf(ctx, {{"path", "decoy/a.html"}, {"out_path", "h.pdf"}},
                                         {std::chrono::seconds(30), std::chrono::milliseconds(0)});
      },
      "\"pages\":2");
}
