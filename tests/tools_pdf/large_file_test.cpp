// A PDF past the whole-read limit opens in every PDF tool, read as the
// libraries need it, while a huge damaged one is refused at once instead of
// being scanned end to end for repair.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/file_read.h"
#include "core/model_catalog.h"
#include "support/bounded_child.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_engine.h"
#include "tools/pdf/pdf_ops/document.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "tools/pdf/pdf_read.h"
#include "tools/pdf/pdf_render_pages.h"
#include "tools_pdf/pdf_fixtures.h"
#include "tools_pdf/pdf_inspect.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Past the limit by a good margin, yet only a hole on disk.
constexpr std::uint64_t kBulk = core::kWholeFileLimit + (88ull << 20);
// Far less than the file: a whole read fails in the child.
constexpr std::uint64_t kBudget = 256ull << 20;
constexpr unsigned kGuardSeconds = 60;

class LargePdf : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.project_root = fs::canonical(dir.path());
    for (const auto& e : core::model_catalog())
      if (!e.supports_vision && e.model != core::ModelId::Mock) ctx.model = e.model;
  }
  fs::path root() const { return ctx.project_root; }
  testing::TempDir dir;
  ToolContext ctx;
};

std::string answer(const ToolResult& r) { return r ? r->dump() : r.error().text(); }

TEST_F(LargePdf, AValidFilePastTheWholeReadLimitOpensInEveryTool) {
  testing::write_bulky_pdf(root() / "big.pdf", 3, kBulk);
  ASSERT_GT(fs::file_size(root() / "big.pdf"), core::kWholeFileLimit);
  std::string seen = testing::run_bounded(
      [&] {
        std::string out;
        auto note = [&](const std::string& what, const std::string& got) { out += what + ": " + got + "\n"; };
        note("read", answer(pdf_read(ctx, {{"path", "big.pdf"}})));
        auto render = pdf_render_pages(ctx, {{"path", "big.pdf"}, {"pages", "2"}, {"dpi", 72}});
        note("render", render ? std::to_string(render->at("page_count").get<int>()) : render.error().text());
        note("split", answer(pdf_ops::pdf_split(ctx, {{"path", "big.pdf"}, {"ranges", "3,1"}, {"out_path", "s.pdf"}})));
        auto burst = pdf_ops::pdf_split(ctx, {{"path", "big.pdf"}, {"mode", "burst"}, {"out_dir", "b"}});
        note("burst", burst ? std::to_string(burst->at("files").size()) : burst.error().text());
        note("delete", answer(pdf_ops::pdf_delete_pages(ctx, {{"path", "big.pdf"}, {"pages", {2}}, {"out_path", "d.pdf"}})));
        auto rotated = pdf_ops::pdf_rotate(ctx, {{"path", "big.pdf"}, {"rotation", 90}, {"out_path", "r.pdf"}});
        note("rotate", rotated ? rotated->at("rotated").dump() : rotated.error().text());
        auto merged = pdf_ops::pdf_merge(ctx, {{"inputs", {"big.pdf", "big.pdf"}}, {"out_path", "m.pdf"}});
        note("merge", merged ? merged->at("pages").dump() : merged.error().text());
        return out;
      },
      kBudget, kGuardSeconds);
  EXPECT_EQ(seen,
            "read: {\"markdown\":\"Page 1\\n\\nPage 2\\n\\nPage 3\",\"page_count\":3,\"resolved\":\"text\"}\n"
            "render: 1\n"
            "split: {\"pages\":2,\"path\":\"" + (root() / "s.pdf").string() + "\"}\n"
            "burst: 3\n"
            "delete: {\"pages\":2,\"path\":\"" + (root() / "d.pdf").string() + "\"}\n"
            "rotate: 3\n"
            "merge: 6\n");
  EXPECT_EQ(testing::page_texts(root() / "s.pdf"), (std::vector<std::string>{"Page 1", "Page 3"}));
  EXPECT_EQ(testing::page_texts(root() / "b/page_2.pdf"), (std::vector<std::string>{"Page 2"}));
  // The bulk nothing refers to is not written again.
  EXPECT_LT(fs::file_size(root() / "m.pdf"), 1u << 20);
}

// Files of zeros or with a broken end, each far past the limit.
TEST_F(LargePdf, AHugeDamagedFileIsRefusedWithoutAScanForRepair) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool header;  // a valid start; its end is then cut off
    const char* reason;
  };
  const Case cases[] = {
      {"zeros", 64ull << 30, false, "can't find PDF header"},
      {"cut", 2 * kBulk, true, "can't find startxref"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = root() / "bad.pdf";
    if (c.header) {
      testing::write_bulky_pdf(file, 2, c.size);
      fs::resize_file(file, c.size);  // inside the bulk: no xref, no trailer
    } else {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
      ::close(fd);
    }
    std::string seen = testing::run_bounded(
        [&] {
          std::string out = answer(pdf_ops::pdf_split(ctx, {{"path", "bad.pdf"}, {"mode", "burst"}, {"out_dir", "b"}}));
          out += "\n" + answer(pdf_read(ctx, {{"path", "bad.pdf"}}));
          return out;
        },
        kBudget, 20);
    EXPECT_EQ(seen, "execution error: load " + file.string() + ": bad.pdf: " + c.reason + "\nexecution error: PDF 打开失败: " +
                        c.reason);
  }
}

// A scan below the whole-read limit yet larger than the memory the page
// tools may take: each streams the images from the file into the one it
// writes, so none holds the file (nor its output) in memory.
TEST_F(LargePdf, PageOperationsOnALargeScanCopyItsImagesThroughTheFile) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "address space is bounded in a build without AddressSanitizer";
  constexpr int kPages = 48;
  constexpr std::uint64_t kImage = 4ull << 20;
  testing::write_scanned_pdf(root() / "scan.pdf", kPages, kImage);
  const auto size = fs::file_size(root() / "scan.pdf");
  ASSERT_GT(size, kPages * kImage);
  ASSERT_LT(size, core::kWholeFileLimit);
  constexpr std::uint64_t kScanBudget = 128ull << 20;
  ASSERT_LT(kScanBudget, size);
  std::string seen = testing::run_bounded(
      [&] {
        std::string out;
        // Each output is checked for its images and removed, so the disk
        // holds one copy at a time.
        auto note = [&](const std::string& what, const ToolResult& r, const char* file, int pages) {
          out += what + ": " + (r ? "ok" : r.error().text());
          std::error_code ec;
          const auto written = fs::file_size(root() / file, ec);
          if (r && written < static_cast<std::uint64_t>(pages) * kImage) out += " (images missing)";
          fs::remove_all(root() / file, ec);
          out += "\n";
        };
        note("rotate", pdf_ops::pdf_rotate(ctx, {{"path", "scan.pdf"}, {"rotation", 90}, {"out_path", "r.pdf"}}),
             "r.pdf", kPages);
        note("split", pdf_ops::pdf_split(ctx, {{"path", "scan.pdf"}, {"ranges", "1-40"}, {"out_path", "s.pdf"}}),
             "s.pdf", 40);
        note("delete", pdf_ops::pdf_delete_pages(ctx, {{"path", "scan.pdf"}, {"pages", {1, 2}}, {"out_path", "d.pdf"}}),
             "d.pdf", kPages - 2);
        note("merge", pdf_ops::pdf_merge(ctx, {{"inputs", {"scan.pdf", "scan.pdf"}}, {"out_path", "m.pdf"}}), "m.pdf",
             2 * kPages);
        auto burst = pdf_ops::pdf_split(ctx, {{"path", "scan.pdf"}, {"mode", "burst"}, {"out_dir", "b"}});
        out += "burst: " + (burst ? std::to_string(burst->at("files").size()) : burst.error().text()) + "\n";
        return out;
      },
      kScanBudget, 120);
  EXPECT_EQ(seen, "rotate: ok\nsplit: ok\ndelete: ok\nmerge: ok\nburst: 48\n");
}

}  // namespace
}  // namespace pennorak::tools
