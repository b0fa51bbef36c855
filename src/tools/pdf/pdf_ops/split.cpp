#include <fcntl.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <qpdf/QPDFWriter.hh>

#include "core/sandbox.h"
#include "core/work_pool.h"
#include "tools/pdf/pdf_ops/document.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "util/result.h"

namespace pennorak::tools::pdf_ops {
namespace fs = std::filesystem;

ToolResult pdf_split(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path_arg, required_str_arg(args, "path"));
  auto in = ctx.read_path(path_arg);
  if (!in) return std::unexpected(ToolError::sandbox(in.error()));
  auto mode = args.find("mode");
  bool burst = mode != args.end() && mode->is_string() && mode->get_ref<const std::string&>() == "burst";
  if (burst) {
    PNK_TRY(std::string dir_arg, required_str_arg(args, "out_dir"));
    auto dir = ctx.write_path(dir_arg);
    if (!dir) return std::unexpected(ToolError::sandbox(dir.error()));
    PNK_TRY(std::vector<std::string> files, burst_pdf(ctx.project_root, *in, *dir, ctx.cancel));
    return nlohmann::json{{"files", files}};
  }
  PNK_TRY(std::string ranges, required_str_arg(args, "ranges"));
  PNK_TRY(std::string out_arg, required_str_arg(args, "out_path"));
  auto out = ctx.write_path(out_arg);
  if (!out) return std::unexpected(ToolError::sandbox(out.error()));
  PNK_TRY(std::uint32_t pages, extract_pdf_ranges(ctx.project_root, *in, ranges, *out, ctx.cancel));
  return nlohmann::json{{"path", out->string()}, {"pages", pages}};
}

std::expected<std::uint32_t, ToolError> extract_pdf_ranges(const fs::path& root, const fs::path& in, std::string_view ranges,
                                                           const fs::path& out, const util::CancelFlag& cancel) {
  PNK_TRY(core::Rewrite rewrite, begin_page_rewrite(root, out, cancel));
  PNK_TRY(PdfDocument doc, load_pdf_document(root, in));
  PNK_TRY(std::uint32_t n, pdf_page_count(doc));
  PNK_TRY(PageList keep, parse_page_ranges(ranges, n));
  PageList drop;
  for (std::uint32_t p = 1, k = 0; p <= n; ++p) {
    if (k < keep.size() && keep[k] == p)
      ++k;
    else
      drop.push_back(p);
  }
  PNK_TRY_VOID(remove_pages(doc, drop));
  const auto pages = static_cast<std::uint32_t>(keep.size());
  PNK_TRY_VOID(save_pdf_document(*doc.qpdf, root, out, {}, verify_written_pdf(out, pages)));
  return pages;
}

std::expected<std::vector<std::string>, ToolError> burst_pdf(const fs::path& root, const fs::path& in, const fs::path& out_dir,
                                                             const util::CancelFlag& cancel) {
  PNK_TRY(PdfDocument doc, load_pdf_document(root, in));
  PNK_TRY(std::uint32_t n, pdf_page_count(doc));
  if (auto made = core::create_project_dirs(root, out_dir); !made) return std::unexpected(write_failure(made.error()));
  auto folder = core::open_beneath(root, out_dir, O_RDONLY | O_DIRECTORY);
  if (!folder) return std::unexpected(write_failure(folder.error()));
  // One load for all pages: each file is the document with the other pages
  // removed, without parsing the file and deleting pages again for each.
  PNK_TRY(SinglePageView view, SinglePageView::open(doc));
  // A page's file holds its few objects plainly, as qpdf splits pages: to
  // keep the input's object streams the writer would look through every
  // object of the input for each page.
  const WriterSetup one_page_writer = [](QPDFWriter& w) { w.setObjectStreamMode(qpdf_o_disable); };

  // The document writes one page's file after another on this thread. The
  // temporaries are made ahead, and each written file is checked and put in
  // place, by whichever thread is free; this one does both itself when no
  // other does, so a burst ends on one thread as on three. A failure stops
  // the writing: pages after it are not put in place.
  constexpr std::size_t kAhead = 4;
  auto page_file = [&](std::uint32_t p) { return out_dir / fmt::format("page_{}.pdf", p); };
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint32_t, WrittenPdf> made;  // temporaries made ahead, by page
  std::uint32_t next_to_make = 1;
  std::deque<std::pair<std::uint32_t, WrittenPdf>> written;
  bool written_all = false;
  std::uint32_t failed_at = 0;  // the lowest page that failed, or none
  std::optional<ToolError> failure;
  auto fail_locked = [&](std::uint32_t p, ToolError e) {
    if (!failed_at || p < failed_at) {
      failed_at = p;
      failure = std::move(e);
    }
    changed.notify_all();
  };
  // The next temporary made, under the lock (released while it is made).
  auto make_next = [&](std::unique_lock<std::mutex>& lock) {
    const std::uint32_t p = next_to_make++;
    lock.unlock();
    auto temp = pending_pdf_in_folder(*folder, page_file(p));
    lock.lock();
    if (temp) made.emplace(p, std::move(*temp));
    else fail_locked(p, std::move(temp).error());
    changed.notify_all();
  };
  // One step off the writing, under the lock (released while it runs):
  // the next written file checked and committed, or else the next
  // temporary made. False when neither is to be done.
  auto step = [&](std::unique_lock<std::mutex>& lock) {
    if (!written.empty()) {
      auto [p, file] = std::move(written.front());
      written.pop_front();
      const bool after_failure = failed_at && p > failed_at;
      changed.notify_all();
      lock.unlock();
      auto done = after_failure ? std::expected<void, ToolError>{}
                                : commit_written_pdf(file, verify_written_pdf(file.path, 1));
      lock.lock();
      if (!done) fail_locked(p, std::move(done).error());
      return true;
    }
    if (next_to_make <= n && made.size() < kAhead && !failed_at && !written_all) {
      make_next(lock);
      return true;
    }
    return false;
  };
  auto write_pages = [&] {
    std::unique_lock lock(mutex);
    for (std::uint32_t p = 1; p <= n && !failed_at; ++p) {
      while (written.size() >= kAhead && step(lock)) {
      }
      if (next_to_make == p) make_next(lock);  // nobody has made it yet
      changed.wait(lock, [&] { return made.count(p) || failed_at; });
      if (failed_at) break;
      WrittenPdf file = std::move(made.extract(p).mapped());
      changed.notify_all();
      lock.unlock();
      std::expected<void, ToolError> done = std::unexpected(ToolError::execution("cancelled"));
      if (!cancel || !cancel->is_cancelled()) {
        done = view.show(p);
        if (done) done = write_pending_pdf(*doc.qpdf, file, one_page_writer);
      }
      lock.lock();
      if (!done) {
        fail_locked(p, std::move(done).error());
        break;
      }
      written.emplace_back(p, std::move(file));
      changed.notify_all();
    }
    written_all = true;
    changed.notify_all();
    while (step(lock)) {
    }
  };
  auto help = [&] {
    std::unique_lock lock(mutex);
    while (true) {
      if (step(lock)) continue;
      if (written_all) return;
      changed.wait(lock);
    }
  };
  core::parallel_for(3, [&](std::size_t k) {
    try {
      if (k == 0) write_pages();
      else help();
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      fail_locked(1, ToolError::execution(e.what()));
      written_all = true;
    }
  });
  made.clear();
  if (failure) return std::unexpected(std::move(*failure));
  std::vector<std::string> files;
  for (std::uint32_t p = 1; p <= n; ++p) files.push_back(page_file(p).string());
  return files;
}

}  // namespace pennorak::tools::pdf_ops
