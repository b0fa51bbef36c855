// Document tools read what the sandbox checked: a project folder exchanged
// for a link to an outside folder while they run never lets outside data
// into an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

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
    }
    fs::create_symlink("../outside", root / "swap");
    ctx.project_root = root;
    ctx.session_id = "s1";
    ctx.turn_id = "t1";
    registry = tools::build_tool_registry();
  }

  void race(std::string_view tool, const json& args) {
    pnk_test::FolderSwapper swapper(root / "docs", root / "swap");
    auto end = std::chrono::steady_clock::now() + kRaceTime;
    int answered = 0;
    while (std::chrono::steady_clock::now() < end) {
      auto r = tools::dispatch_tool(args, *registry, ctx, tool);
      std::string seen = r ? r->dump() : tools::structured_tool_error(r.error()).dump();
      if (answered == 0 && !r) last_error = seen;
      ASSERT_EQ(seen.find("OUTSIDE"), std::string::npos) << tool << ": " << seen;
      answered += r.has_value();
    }
    swapper.stop();
    EXPECT_GT(swapper.swaps(), 0);
    EXPECT_GT(answered, 0) << tool << ": " << last_error;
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
