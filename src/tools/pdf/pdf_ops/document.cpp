#include "tools/pdf/pdf_ops/document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <map>
#include <limits>
#include <string_view>
#include <utility>
#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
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
  if (pages.empty()) return {};
  try {
    QPDF& q = *doc.qpdf;
    QPDFPageDocumentHelper helper(q);
    auto all = helper.getAllPages();
    for (auto p : pages)
      if (p == 0 || p > all.size()) return std::unexpected(ToolError::execution(fmt::format("page {} not found", p)));
    // One removal flattens the tree and pushes what pages inherit down to
    // them; the others leave the flat list in one pass, where a removal
    // each would renumber every later page each time.
    helper.removePage(all[pages.back() - 1]);
    std::vector<bool> dropped(all.size());
    for (auto p : pages) dropped[p - 1] = true;
    std::vector<QPDFObjectHandle> kept;
    kept.reserve(all.size() - pages.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      if (!dropped[i]) kept.push_back(all[i].getObjectHandle());
    QPDFObjectHandle tree = q.getRoot().getKey("/Pages");
    tree.replaceKey("/Kids", QPDFObjectHandle::newArray(kept));
    tree.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(kept.size())));
    q.updateAllPagesCache();
    for (auto p : pages) {
      QPDFObjectHandle page = all[p - 1].getObjectHandle();
      // Outlines, links and structure entries may still point at the page;
      // turning it into null keeps it (and what only it used) out of the
      // output, and such a reference then reads as "no destination".
      if (page.isIndirect()) q.replaceObject(page.getObjGen(), QPDFObjectHandle::newNull());
    }
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::execution(e.what()));
  }
  return {};
}

namespace {

// An outline item in document order (a parent before its children, older
// siblings first), with its parent's place (none for a top-level one).
struct OutlineItem {
  QPDFObjectHandle item;
  std::optional<std::size_t> parent;
  bool open = true;  // its children show: a /Count that is not negative
};

constexpr std::string_view kOutlineLinks[] = {"/Parent", "/First", "/Last", "/Next", "/Prev", "/Count"};

}  // namespace

struct SinglePageView::State {
  std::shared_ptr<QPDF> qpdf;
  std::vector<QPDFObjectHandle> pages;
  // Where each page's object waits while it is not shown; null when shown.
  std::vector<QPDFObjGen> parked;
  std::uint32_t shown = 0;
  // The bookmarks, and for each page those that lead to it. A page's file
  // keeps those and the items above them, so writing every page's file
  // costs the pages plus the bookmarks, not their product.
  bool had_outline = false;
  std::vector<OutlineItem> outline;
  std::vector<std::vector<std::size_t>> outline_of_page;
  std::vector<std::uint32_t> kept_for;  // the page an item was last kept for, by item
};

namespace {

void collect_outline(std::vector<QPDFOutlineObjectHelper> kids, std::optional<std::size_t> parent,
                     const std::map<QPDFObjGen, std::size_t>& page_at, SinglePageView::State& s) {
  for (auto& kid : kids) {
    const std::size_t at = s.outline.size();
    QPDFObjectHandle item = kid.getObjectHandle();
    QPDFObjectHandle count = item.isDictionary() ? item.getKey("/Count") : QPDFObjectHandle::newNull();
    s.outline.push_back({item, parent, !count.isInteger() || count.getIntValue() >= 0});
    s.kept_for.push_back(0);
    QPDFObjectHandle dest = kid.getDestPage();
    if (dest.isIndirect())
      if (auto found = page_at.find(dest.getObjGen()); found != page_at.end()) s.outline_of_page[found->second].push_back(at);
    collect_outline(kid.getKids(), at, page_at, s);
  }
}

// The outline of page p's file: new items copied from those leading to the
// page and the items above them, linked among themselves; none when no
// bookmark leads there.
QPDFObjectHandle outline_for_page(SinglePageView::State& s, std::uint32_t p) {
  std::vector<std::size_t> kept;
  for (std::size_t at : s.outline_of_page[p - 1]) {
    for (std::optional<std::size_t> up = at; up && s.kept_for[*up] != p; up = s.outline[*up].parent) {
      s.kept_for[*up] = p;
      kept.push_back(*up);
    }
  }
  if (kept.empty()) return QPDFObjectHandle::newNull();
  std::sort(kept.begin(), kept.end());
  QPDF& q = *s.qpdf;
  QPDFObjectHandle root = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
  std::map<std::size_t, QPDFObjectHandle> copy;
  for (std::size_t at : kept) {
    QPDFObjectHandle item = s.outline[at].item.isDictionary() ? s.outline[at].item.shallowCopy()
                                                               : QPDFObjectHandle::newDictionary();
    for (auto key : kOutlineLinks) item.removeKey(std::string(key));
    copy[at] = q.makeIndirectObject(item);
  }
  // In document order each item follows its older kept siblings.
  std::map<std::size_t, std::int64_t> shows;  // the items each kept one shows when open
  std::int64_t top = 0;                        // and the root
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const auto& o = s.outline[*it];
    QPDFObjectHandle parent = o.parent ? copy[*o.parent] : root;
    QPDFObjectHandle self = copy[*it];
    self.replaceKey("/Parent", parent);
    if (parent.hasKey("/First")) {
      QPDFObjectHandle next = parent.getKey("/First");
      self.replaceKey("/Next", next);
      next.replaceKey("/Prev", self);
    } else {
      parent.replaceKey("/Last", self);
    }
    parent.replaceKey("/First", self);
    const std::int64_t below = shows[*it];
    if (below) self.replaceKey("/Count", QPDFObjectHandle::newInteger(o.open ? below : -below));
    const std::int64_t seen = 1 + (o.open ? below : 0);
    if (o.parent) shows[*o.parent] += seen;
    else top += seen;
  }
  root.replaceKey("/Count", QPDFObjectHandle::newInteger(top));
  return root;
}

}  // namespace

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
    std::map<QPDFObjGen, std::size_t> page_at;
    for (auto& page : helper.getAllPages()) {
      QPDFObjectHandle h = page.getObjectHandle();
      if (!h.isIndirect()) return std::unexpected(ToolError::execution("page is not an indirect object"));
      page_at.emplace(h.getObjGen(), state->pages.size());
      state->pages.push_back(h);
    }
    // Bookmarks are matched to pages while the pages are still in place.
    state->outline_of_page.resize(state->pages.size());
    QPDFObjectHandle catalog = q.getRoot();
    state->had_outline = catalog.hasKey("/Outlines") && catalog.getKey("/Outlines").isDictionary();
    if (state->had_outline) {
      QPDFOutlineDocumentHelper outlines(q);
      collect_outline(outlines.getTopLevelOutlines(), std::nullopt, page_at, *state);
    }
    for (auto& h : state->pages) {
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
    if (s.had_outline) {
      QPDFObjectHandle outline = outline_for_page(s, page);
      if (outline.isNull()) q.getRoot().removeKey("/Outlines");
      else q.getRoot().replaceKey("/Outlines", outline);
    }
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::execution(e.what()));
  }
  return {};
}

namespace {

// The page count the written file's page tree states, read as a reader
// meets the file: its header, cross-reference table, trailer and catalog,
// with no repair, so a fault of the write is not mended on the way. The
// pages themselves are not read again: qpdf wrote them from objects it had
// already parsed.
std::expected<std::uint32_t, std::string> stated_page_count(const fs::path& written, const std::string& description) {
  auto fd = core::open_regular_file(written);
  if (!fd) return std::unexpected(fd.error());
  FILE* file = ::fdopen(fd->get(), "rb");
  if (!file) return std::unexpected(core::os_error_text(errno));
  fd->release();
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.setAttemptRecovery(false);
    q.processFile(description.c_str(), std::exchange(file, nullptr), true);
    QPDFObjectHandle tree = q.getRoot().getKey("/Pages");
    if (!tree.isDictionary()) return std::unexpected(std::string("the written file has no page tree"));
    QPDFObjectHandle count = tree.getKey("/Count");
    const double n = count.isNumber() ? count.getNumericValue() : -1;
    if (!(n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) || n != static_cast<double>(static_cast<std::uint32_t>(n)))
      return std::unexpected(std::string("the written file's page tree states no page count"));
    return static_cast<std::uint32_t>(n);
  } catch (const std::exception& e) {
    if (file) std::fclose(file);
    return std::unexpected(e.what());
  }
}

}  // namespace

BeforeReplace verify_written_pdf(const fs::path& shown, std::optional<std::uint32_t> pages, std::uint32_t* count) {
  return [shown, pages, count](const fs::path& written) -> std::expected<void, ToolError> {
    auto fail = [&](std::string why) {
      return std::unexpected(ToolError::execution(fmt::format("verify {}: {}", shown.string(), why)));
    };
    // The temporary's own descriptor path, so no swap can stand in for it.
    auto found = stated_page_count(written, shown.filename().string());
    if (!found) return fail(found.error());
    // What qpdf accepts the reader's engine may still refuse.
    auto seen = pdf_page_count_locked(written);
    if (!seen) return fail(seen.error());
    if (*seen != *found) return fail(fmt::format("the written file shows {} pages to one reader and {} to another", *seen, *found));
    if (pages && *found != *pages) return fail(fmt::format("the written file has {} pages, expected {}", *found, *pages));
    if (count) *count = *found;
    return {};
  };
}

std::expected<core::Rewrite, ToolError> begin_page_rewrite(const fs::path& root, const fs::path& out,
                                                          const util::CancelFlag& cancel) {
  // Only the lock: what stands at out is read, if at all, as an input.
  auto rewrite = core::Rewrite::begin_all(root, std::span(&out, 1), {.cancel = cancel});
  if (!rewrite) return std::unexpected(write_failure(rewrite.error()));
  return std::move(*rewrite);
}

namespace {

std::expected<void, ToolError> write_into(QPDF& qpdf, core::PendingFile& pending, const fs::path& path,
                                          const WriterSetup& setup) {
  // The writer keeps the name it is given until it is done.
  const std::string written = pending.path();
  try {
    QPDFWriter writer(qpdf, written.c_str());
    if (setup) setup(writer);
    writer.write();
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::execution(fmt::format("save {}: {}", path.string(), e.what())));
  }
  return {};
}

std::expected<void, ToolError> check_and_commit(core::PendingFile& pending, const fs::path& path,
                                                const BeforeReplace& before_replace) {
  if (before_replace) PNK_TRY_VOID(before_replace(pending.path()));
  if (auto done = pending.commit(); !done)
    return std::unexpected(ToolError::execution(fmt::format("save {}: {}", path.string(), done.error().text())));
  return {};
}

}  // namespace

std::expected<void, ToolError> save_pdf_document(QPDF& qpdf, const fs::path& root, const fs::path& path,
                                                 const WriterSetup& setup, const BeforeReplace& before_replace,
                                                 const AfterWrite& after_write) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(ToolError::execution(fmt::format("save {}: {}", path.string(), why)));
  };
  // A hidden temporary beside the target, renamed over it when complete;
  // the folders are opened beneath the root.
  if (auto made = core::create_project_dirs(root, path.parent_path()); !made) return fail(made.error().text());
  auto pending = core::PendingFile::beside(root, path);
  if (!pending) return fail(pending.error().text());
  PNK_TRY_VOID(write_into(qpdf, *pending, path, setup));
  if (after_write) after_write();
  return check_and_commit(*pending, path, before_replace);
}

std::expected<WrittenPdf, ToolError> pending_pdf_in_folder(const core::FileHandle& dir, const fs::path& path) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(ToolError::execution(fmt::format("save {}: {}", path.string(), why)));
  };
  core::FileHandle own(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (own.get() < 0) return fail(core::os_error_text(errno));
  auto pending = core::PendingFile::in_folder(std::move(own), path.filename().string());
  if (!pending) return fail(pending.error().text());
  return WrittenPdf{std::move(*pending), path};
}

std::expected<void, ToolError> write_pending_pdf(QPDF& qpdf, WrittenPdf& file, const WriterSetup& setup) {
  return write_into(qpdf, file.pending, file.path, setup);
}

std::expected<void, ToolError> commit_written_pdf(WrittenPdf& written, const BeforeReplace& before_replace) {
  return check_and_commit(written.pending, written.path, before_replace);
}

}  // namespace pennorak::tools::pdf_ops
