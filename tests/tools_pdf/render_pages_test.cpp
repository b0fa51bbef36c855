#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "tools/pdf_render_pages.h"
#include "tools_pdf/pdf_fixtures.h"

namespace pennorak::tools {
namespace {

using testing::TempDir;

ToolContext context_for(const TempDir& dir) {
  ToolContext ctx;
  ctx.project_root = std::filesystem::canonical(dir.path());
  return ctx;
}

TEST(PdfRenderPages, RendersThenAnswersFromCache) {
  TempDir dir;
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 3);
  auto ctx = context_for(dir);
  auto first = pdf_render_pages(ctx, {{"path", "doc.pdf"}, {"pages", "1-2"}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["cache_hit"], false);
  EXPECT_EQ((*first)["page_count"], 2);
  auto second = pdf_render_pages(ctx, {{"path", "doc.pdf"}, {"pages", "1-2"}});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)["cache_hit"], true);
  EXPECT_EQ((*second)["cache_key"], (*first)["cache_key"]);
}

}  // namespace
}  // namespace pennorak::tools
