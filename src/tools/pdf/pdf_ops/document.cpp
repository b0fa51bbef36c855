#include "tools/pdf/pdf_ops/document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>
#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/atomic_write.h"
#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/pdf/pdf_engine.h"
#include "util/result.h"

namespace pennorak::tools::pdf_ops {
namespace fs = std::filesystem;

std::expected<PdfDocument, std::string> parse_pdf_file(core::FileHandle fd, const std::string& description) {
  auto size = core::checked_file_size(fd.get(), core::kNoWholeReadLimit);
  if (!size) return std::unexpected(size.error());
  const bool repair = *size <= kRepairLimit;
  if (!repair) {
    // Unrepaired, qpdf still looks for the header until it meets a "%",
    // however far into the file that is.
    char head[1024];
    ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
    if (got < 0) return std::unexpected(core::os_error_text(errno));
    if (std::string_view(head, static_cast<std::size_t>(got)).find("%PDF-") == std::string_view::npos)
      return std::unexpected(description.empty() ? "can't find PDF header" : description + ": can't find PDF header");
  }
  // Read through the descriptor as objects are needed, never whole: a
  // write copies an unchanged stream's data from the file as it goes, so
  // memory follows the objects, not the size of the streams.
  FILE* file = ::fdopen(fd.get(), "rb");
  if (!file) return std::unexpected(core::os_error_text(errno));
  fd.release();
  PdfDocument doc;
  try {
    doc.qpdf = std::make_shared<QPDF>();
    doc.qpdf->setSuppressWarnings(true);
    doc.qpdf->setAttemptRecovery(repair);
    // The document owns the stream from here, failing or not.
    doc.qpdf->processFile(description.c_str(), std::exchange(file, nullptr), true);
    // Parse the page tree now, so a broken one fails the load.
    (void)doc.qpdf->getAllPages();
  } catch (const std::exception& e) {
    if (file) std::fclose(file);
    return std::unexpected(e.what());
  }
  return doc;
}

namespace {

std::expected<PdfDocument, ToolError> parse_pdf_document(std::expected<core::FileHandle, std::string> fd,
                                                         const fs::path& shown) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(ToolError::execution(fmt::format("load {}: {}", shown.string(), why)));
  };
  if (!fd) return fail(fd.error());
  auto doc = parse_pdf_file(std::move(*fd), shown.filename().string());
  if (!doc) return fail(doc.error());
  return std::move(*doc);
}

}  // namespace

std::expected<PdfDocument, ToolError> load_pdf_document(const fs::path& root, const fs::path& path) {
  auto opened = core::open_beneath(root, path, O_RDONLY);
  if (!opened) return parse_pdf_document(std::unexpected(opened.error().text()), path);
  return parse_pdf_document(std::move(*opened), path);
}

std::expected<std::uint32_t, ToolError> page_enumeration_count(const PdfDocument& doc) {
  try {
    return static_cast<std::uint32_t>(doc.qpdf->getAllPages().size());
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::execution(e.what()));
  }
}

std::expected<std::uint32_t, ToolError> pdf_page_count(const PdfDocument& doc) {
  auto n = page_enumeration_count(doc);
  if (n && *n == 0) return std::unexpected(ToolError::execution("PDF 无页面"));
  return n;
}

std::expected<void, ToolError> remove_pages(PdfDocument& doc, const std::vector<std::uint32_t>& pages) {
  try {
    QPDFPageDocumentHelper helper(*doc.qpdf);
    auto all = helper.getAllPages();
    // From the back, so earlier numbers stay valid.
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
      if (*it == 0 || *it > all.size()) return std::unexpected(ToolError::execution(fmt::format("page {} not found", *it)));
      QPDFObjectHandle page = all[*it - 1].getObjectHandle();
      helper.removePage(all[*it - 1]);
      // Outlines, links and structure entries may still point at the page;
      // turning it into null keeps it (and what only it used) out of the
      // output, and such a reference then reads as "no destination".
      if (page.isIndirect()) doc.qpdf->replaceObject(page.getObjGen(), QPDFObjectHandle::newNull());
    }
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::execution(e.what()));
  }
  return {};
}

struct SinglePageView::State {
  std::shared_ptr<QPDF> qpdf;
  std::vector<QPDFObjectHandle> pages;
  // Where each page's object waits while it is not shown; null when shown.
  std::vector<QPDFObjGen> parked;
  std::uint32_t shown = 0;
};

std::expected<SinglePageView, ToolError> SinglePageView::open(PdfDocument& doc) {
  auto state = std::make_shared<State>();
  state->qpdf = doc.qpdf;
  try {
    QPDF& q = *doc.qpdf;
    QPDFPageDocumentHelper helper(q);
    auto all = helper.getAllPages();
    if (!all.empty()) {
      // Removing a page flattens the tree and pushes what pages inherit
      // down to them, as a removal of the others does; the page goes back
      // where it was.
      helper.removePage(all.back());
      helper.addPage(all.back(), false);
    }
    for (auto& page : helper.getAllPages()) {
      QPDFObjectHandle h = page.getObjectHandle();
      if (!h.isIndirect()) return std::unexpected(ToolError::execution("page is not an indirect object"));
      state->pages.push_back(h);
      // Swapped with a null of its own: references elsewhere (outlines,
      // links) read as null, as for a removed page.
      QPDFObjGen spare = q.makeIndirectObject(QPDFObjectHandle::newNull()).getObjGen();
      q.swapObjects(h.getObjGen(), spare);
      state->parked.push_back(spare);
    }
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::execution(e.what()));
  }
  SinglePageView view;
  view.state_ = std::move(state);
  return view;
}

std::expected<void, ToolError> SinglePageView::show(std::uint32_t page) {
  State& s = *state_;
  if (page == 0 || page > s.pages.size()) return std::unexpected(ToolError::execution(fmt::format("page {} not found", page)));
  try {
    QPDF& q = *s.qpdf;
    if (s.shown) q.swapObjects(s.pages[s.shown - 1].getObjGen(), s.parked[s.shown - 1]);
    s.shown = 0;
    q.swapObjects(s.pages[page - 1].getObjGen(), s.parked[page - 1]);
    s.shown = page;
    QPDFObjectHandle tree = q.getRoot().getKey("/Pages");
    tree.replaceKey("/Kids", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{s.pages[page - 1]}));
    tree.replaceKey("/Count", QPDFObjectHandle::newInteger(1));
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::execution(e.what()));
  }
  return {};
}

BeforeReplace verify_written_pdf(const fs::path& shown, std::optional<std::uint32_t> pages, std::uint32_t* count) {
  return [shown, pages, count](const fs::path& written) -> std::expected<void, ToolError> {
    auto fail = [&](std::string why) {
      return std::unexpected(ToolError::execution(fmt::format("verify {}: {}", shown.string(), why)));
    };
    // The temporary's own descriptor path, so no swap can stand in for it.
    auto back = parse_pdf_document(core::open_regular_file(written), shown);
    if (!back) {
      std::string why = std::get<Execution>(back.error().v).text;
      auto prefix = fmt::format("load {}: ", shown.string());
      if (why.starts_with(prefix)) why = why.substr(prefix.size());
      return fail(why);
    }
    auto found = page_enumeration_count(*back);
    if (!found) return fail(std::get<Execution>(found.error().v).text);
    // What qpdf accepts the reader's engine may still refuse.
    auto seen = pdf_page_count_locked(written);
    if (!seen) return fail(seen.error());
    if (*seen != *found) return fail(fmt::format("the written file shows {} pages to one reader and {} to another", *seen, *found));
    if (pages && *found != *pages) return fail(fmt::format("the written file has {} pages, expected {}", *found, *pages));
    if (count) *count = *found;
    return {};
  };
}

std::expected<void, ToolError> save_pdf_document(QPDF& qpdf, const fs::path& root, const fs::path& path,
                                                 const WriterSetup& setup, const BeforeReplace& before_replace) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(ToolError::execution(fmt::format("save {}: {}", path.string(), why)));
  };
  // A hidden temporary beside the target, renamed over it when complete;
  // the folders are opened beneath the root.
  if (auto made = core::create_project_dirs(root, path.parent_path()); !made) return fail(made.error().text());
  auto pending = core::PendingFile::beside(root, path);
  if (!pending) return fail(pending.error().text());
  // The writer keeps the name it is given until it is done.
  const std::string written = pending->path();
  try {
    QPDFWriter writer(qpdf, written.c_str());
    if (setup) setup(writer);
    writer.write();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (before_replace) PNK_TRY_VOID(before_replace(written));
  if (auto done = pending->commit(); !done) return fail(done.error().text());
  return {};
}

}  // namespace pennorak::tools::pdf_ops
