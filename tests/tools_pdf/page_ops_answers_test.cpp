// What the page tools write, page by page, as the reader's engine draws and
// reads it: the pixels and the text of every page of every output, held to
// the values these files have always had, so that making the tools faster
// changes no page.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/work_pool.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_engine.h"
#include "tools/pdf/pdf_ops/mod.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "tools_pdf/pdf_fixtures.h"
#include "tools_pdf/pdf_inspect.h"

namespace pennorak::tools::pdf_ops {
namespace {

namespace fs = std::filesystem;

std::uint64_t fnv1a(std::uint64_t h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// One line a page: its size in pixels at 72 dpi, a hash of its pixels and
// its text.
std::vector<std::string> page_answers(const fs::path& pdf) {
  const auto texts = testing::page_texts(pdf);
  std::vector<std::uint32_t> pages;
  for (std::uint32_t p = 1; p <= texts.size(); ++p) pages.push_back(p);
  std::vector<std::string> out;
  auto drawn = render_pdf_pages_locked(pdf, pages, 72, nullptr, [&](std::uint32_t p, const PageBitmap& b) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int y = 0; y < b.height; ++y) h = fnv1a(h, b.data + static_cast<std::size_t>(y) * b.stride, b.width * 4u);
    out.push_back(fmt::format("{}x{} {:016x} {}", b.width, b.height, h, texts[p - 1]));
    return TextResult<void>{};
  });
  if (!drawn) out.push_back("<" + drawn.error() + ">");
  return out;
}

TEST(PageOpsAnswers, EveryOutputPageDrawsAndReadsAsItAlwaysDid) {
  testing::TempDir dir;
  ToolContext ctx;
  ctx.project_root = fs::canonical(dir.path());
  const fs::path root = ctx.project_root;
  // Pages drawn by cairo, and a tree qpdf shaped whose pages inherit their
  // rotation, box and resources.
  testing::write_numbered_pdf(root / "five.pdf", 5);
  testing::write_numbered_pdf(root / "three.pdf", 3, 842, 595);
  testing::nest_pages_with_inherited_attributes(root / "three.pdf", root / "nested.pdf");

  struct Case {
    std::string tool;
    nlohmann::json args;
    std::vector<std::string> outputs;
  };
  const std::vector<Case> cases = {
      {"pdf_merge", {{"inputs", {"nested.pdf", "five.pdf"}}, {"out_path", "merged.pdf"}}, {"merged.pdf"}},
      {"pdf_split", {{"path", "five.pdf"}, {"ranges", "4,2-3"}, {"out_path", "ranges.pdf"}}, {"ranges.pdf"}},
      {"pdf_split",
       {{"path", "nested.pdf"}, {"mode", "burst"}, {"out_dir", "burst"}},
       {"burst/page_1.pdf", "burst/page_2.pdf", "burst/page_3.pdf"}},
      {"pdf_rotate",
       {{"path", "nested.pdf"}, {"rotation", 90}, {"mode", "relative"}, {"pages", {1, 3}}, {"out_path", "turned.pdf"}},
       {"turned.pdf"}},
      {"pdf_rotate", {{"path", "five.pdf"}, {"rotation", -90}, {"out_path", "upright.pdf"}}, {"upright.pdf"}},
      {"pdf_delete_pages", {{"path", "nested.pdf"}, {"pages", {2}}, {"out_path", "cut.pdf"}}, {"cut.pdf"}},
  };
  // What these files have always drawn and read as.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"burst/page_1.pdf", {
          "842x595 38e3f5655bc7d8bd Page 1",
      }},
      {"burst/page_2.pdf", {
          "595x842 6bd6a557ea0cac79 Page 2",
      }},
      {"burst/page_3.pdf", {
          "595x842 0f7537c3dfb3728e Page 3",
      }},
      {"cut.pdf", {
          "842x595 38e3f5655bc7d8bd Page 1",
          "595x842 0f7537c3dfb3728e Page 3",
      }},
      {"merged.pdf", {
          "842x595 38e3f5655bc7d8bd Page 1",
          "595x842 6bd6a557ea0cac79 Page 2",
          "595x842 0f7537c3dfb3728e Page 3",
          "612x792 70d8159b18df2b25 Page 1",
          "612x792 986b01d3e70ffd43 Page 2",
          "612x792 3fe5bddecf1535c0 Page 3",
          "612x792 5bb12b58ed7959da Page 4",
          "612x792 48b47719402b3873 Page 5",
      }},
      {"ranges.pdf", {
          "612x792 986b01d3e70ffd43 Page 2",
          "612x792 3fe5bddecf1535c0 Page 3",
          "612x792 5bb12b58ed7959da Page 4",
      }},
      {"turned.pdf", {
          "595x842 9c66752b00ae4721 Page 1",
          "595x842 6bd6a557ea0cac79 Page 2",
          "842x595 31ed415659fb3aec Page 3",
      }},
      {"upright.pdf", {
          "792x612 6660fd25d0a1a82c Page 1",
          "792x612 7df449ed82d78532 Page 2",
          "792x612 45ea557a8ff149d3 Page 3",
          "792x612 59e6cb6f154bf5e4 Page 4",
          "792x612 bf95798413bb9264 Page 5",
      }},
  };
  std::map<std::string, std::vector<std::string>> seen;
  core::WorkPool threads(3);
  const core::UseWorkPool use(&threads);
  for (const auto& c : cases) {
    ToolResult r = c.tool == "pdf_merge"    ? pdf_merge(ctx, c.args)
                   : c.tool == "pdf_split"  ? pdf_split(ctx, c.args)
                   : c.tool == "pdf_rotate" ? pdf_rotate(ctx, c.args)
                                            : pdf_delete_pages(ctx, c.args);
    ASSERT_TRUE(r) << c.tool << ": " << r.error().text();
    for (const auto& out : c.outputs) seen[out] = page_answers(root / out);
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace pennorak::tools::pdf_ops
