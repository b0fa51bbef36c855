#pragma once
// PDF documents of the page tools, on qpdf: a file read through its handle
// as objects are needed, its page enumeration, page removal, and a write
// that lands on the target only when complete.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic_write.h"
#include "core/file_read.h"
#include "tools/tool_error.h"

class QPDF;
class QPDFWriter;

namespace pennorak::tools::pdf_ops {

struct PdfDocument {
  std::shared_ptr<QPDF> qpdf;
};

// Files up to this size are repaired when damaged. Larger ones are never
// repaired: rebuilding a cross-reference table scans the whole file, which
// takes minutes on a huge one.
inline constexpr std::uint64_t kRepairLimit = core::kWholeFileLimit;

// Parses the open regular file, which the document keeps open. qpdf's or
// the system's text on failure, led by `description` when there is one.
std::expected<PdfDocument, std::string> parse_pdf_file(core::FileHandle fd, const std::string& description);

// A project file, read through a handle opened beneath root. "load {}: {}"
// on any failure, an encrypted file without its password included.
std::expected<PdfDocument, ToolError> load_pdf_document(const std::filesystem::path& root,
                                                        const std::filesystem::path& path);

// Pages in page-tree order; Execution with qpdf's text for a broken tree.
std::expected<std::uint32_t, ToolError> page_enumeration_count(const PdfDocument& doc);
// As above, but a document without pages is Execution "PDF 无页面".
std::expected<std::uint32_t, ToolError> pdf_page_count(const PdfDocument& doc);

// Removes the 1-based pages (ascending, within the count) from the page tree;
// the others keep their order.
std::expected<void, ToolError> remove_pages(PdfDocument& doc, const std::vector<std::uint32_t>& pages);

// Shows the pages of a loaded document one at a time: while page p is
// shown the document is what removing every other page would leave (the
// tree flattened to p alone, the others null), so it is written as such a
// copy would be without loading the file again for every page. Its
// bookmarks are those that lead to p, under the items above them. The
// document is fit for nothing else afterwards.
class SinglePageView {
 public:
  struct State;

  static std::expected<SinglePageView, ToolError> open(PdfDocument& doc);
  // 1-based, within the count, in any order.
  std::expected<void, ToolError> show(std::uint32_t page);

 private:
  std::shared_ptr<State> state_;
};

using WriterSetup = std::function<void(QPDFWriter&)>;
// Runs on the complete temporary file before it replaces the target.
using BeforeReplace = std::function<std::expected<void, ToolError>(const std::filesystem::path& written)>;

// A check for save_pdf_document: the written file opens, with qpdf and with
// the reader's engine, and holds `pages` pages (any count when none);
// "verify {shown}: {}" otherwise. `count` receives the pages found.
BeforeReplace verify_written_pdf(const std::filesystem::path& shown, std::optional<std::uint32_t> pages,
                                 std::uint32_t* count = nullptr);

// Runs once the file is written, before it is checked: the documents
// written from may be let go then, so the check does not hold them too.
using AfterWrite = std::function<void()>;

// The write lock of `out`, taken before any input is read (the output
// may be one of them) and held until dropped; the save's commit lands
// under it.
std::expected<core::Rewrite, ToolError> begin_page_rewrite(const std::filesystem::path& root,
                                                          const std::filesystem::path& out,
                                                          const util::CancelFlag& cancel);

// Writes only the objects reachable from the trailer to a temporary file
// beside `path` (its folders made and opened beneath root), then renames it
// over `path`. "save {}: {}" on failure;
// nothing is left at `path` or beside it then.
std::expected<void, ToolError> save_pdf_document(QPDF& qpdf, const std::filesystem::path& root,
                                                 const std::filesystem::path& path,
                                                 const WriterSetup& setup = {},
                                                 const BeforeReplace& before_replace = {},
                                                 const AfterWrite& after_write = {});

// save_pdf_document in steps, for many files written into one folder `dir`
// (opened beneath the root and kept by the caller, so it is found once),
// each step on any thread: a temporary made there for `path`'s name, the
// document written into it, and the file checked and put in its place. A
// file let go of uncommitted leaves nothing.
struct WrittenPdf {
  core::PendingFile pending;
  std::filesystem::path path;
};
std::expected<WrittenPdf, ToolError> pending_pdf_in_folder(const core::FileHandle& dir, const std::filesystem::path& path);
std::expected<void, ToolError> write_pending_pdf(QPDF& qpdf, WrittenPdf& file, const WriterSetup& setup = {});
std::expected<void, ToolError> commit_written_pdf(WrittenPdf& written, const BeforeReplace& before_replace = {});

}  // namespace pennorak::tools::pdf_ops
