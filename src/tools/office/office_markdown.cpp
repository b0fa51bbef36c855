/*
 * Picks a reader for a file by its extension and returns the file's text as Markdown. PDFs go to a
 * text extraction worker, plain text files are read directly, and Office files pass through one
 * function that first converts a legacy format to OOXML. The OOXML renderers therefore see modern
 * formats alone. Failures of the stages come back as tool errors, and a PDF without text counts as
 * a failure too.
 */
#include "tools/office/office_markdown.h"

#include <fmt/format.h>

#include <new>

#include "core/sandbox.h"
#include "tools/fs/fs.h"
#include "tools/ooxml/office_convert_legacy.h"
#include "tools/office/office_markdown_docx.h"
#include "tools/office/office_markdown_sheets.h"
#include "tools/pdf/pdf_page_worker.h"
#include "tools/pdf/pdf_text_quality.h"
#include "util/temp_dir.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;

// Says that no text was extracted and that the PDF may be a scan or hold only images.
constexpr const char* kNoPdfText = "PDF 未提取到文本（可能为扫描件或纯图片 PDF）";

// Legacy formats land in the default branch, so the caller must have converted them and updated
// the format first.
TextResult<std::string> render_ooxml(OfficeFormat format, const fs::path& path) {
  switch (format) {
    case OfficeFormat::Docx: return office_md::docx_to_markdown(path);
    case OfficeFormat::Xlsx: return office_md::xlsx_to_markdown(path);
    case OfficeFormat::Pptx: return office_md::pptx_to_markdown(path);
    default: return std::unexpected(fmt::format("unsupported format: {}", office_format_name(format)));
  }
}

std::expected<std::string, ToolError> read_office_file(OfficeFormat format, const fs::path& path,
                                                       const util::CancelFlag& cancel) {
  static constexpr std::pair<OfficeFormat, OfficeFormat> kLegacy[] = {
      {OfficeFormat::Doc, OfficeFormat::Docx}, {OfficeFormat::Xls, OfficeFormat::Xlsx}, {OfficeFormat::Ppt, OfficeFormat::Pptx}};
  // Declared outside the loop so that the converted file's directory still exists when
  // render_ooxml reads from it.
  util::TempDir temp;
  fs::path source = path;
  // At most one entry matches: after a conversion the format is a modern one, which equals no
  // later legacy entry.
  for (auto [legacy, modern] : kLegacy) {
    if (format != legacy) continue;
    auto made = util::TempDir::create(util::TempKind::Read);
    if (!made) return std::unexpected(ToolError::execution(core::os_error_text(made.error().value())));
    temp = std::move(*made);
    // For Doc this gives "document.docx"; the original file name plays no part.
    source = temp.path() / ("document." + util::ascii_lower(office_format_name(modern)));
    PNK_TRY_VOID(convert_legacy_office(
        path, source, {.cancel = cancel, .source_ext = "." + util::ascii_lower(office_format_name(legacy))}));
    format = modern;
  }
  TextResult<std::string> text;
  try {
    text = render_ooxml(format, source);
  } catch (const std::exception&) {
    // A reader fault (memory running out on a huge part) fails this call only.
    text = std::unexpected(std::string("unsupported format: parsing panicked"));
  }
  if (!text) return std::unexpected(ToolError::execution(text.error()));
  return std::move(*text);
}

}  // namespace

// Expects the extension without its dot: "XLSX" matches, ".xlsx" gives nullopt.
std::optional<OfficeFormat> office_format_of_extension(std::string_view extension) {
  std::string e = util::ascii_lower(extension);
  if (e == "docx") return OfficeFormat::Docx;
  if (e == "xlsx") return OfficeFormat::Xlsx;
  if (e == "pptx") return OfficeFormat::Pptx;
  if (e == "doc") return OfficeFormat::Doc;
  if (e == "xls") return OfficeFormat::Xls;
  if (e == "ppt") return OfficeFormat::Ppt;
  return std::nullopt;
}

std::string_view office_format_name(OfficeFormat format) {
  switch (format) {
    case OfficeFormat::Docx: return "Docx";
    case OfficeFormat::Xlsx: return "Xlsx";
    case OfficeFormat::Pptx: return "Pptx";
    case OfficeFormat::Doc: return "Doc";
    case OfficeFormat::Xls: return "Xls";
    case OfficeFormat::Ppt: return "Ppt";
  }
  // Reached only by a value outside the enumerators, which yields an empty name.
  return {};
}

// An empty result is not an error at this level; read_office_as_markdown turns it into one.
TextResult<std::string> pdf_text_for_markdown(const fs::path& path, const util::CancelFlag& cancel) {
  PNK_TRY(auto pages, extract_pdf_text_in_worker(path, std::nullopt, cancel));
  return clean_and_join_pages(pages);
}

std::expected<std::string, ToolError> read_office_as_markdown(const fs::path& path, const util::CancelFlag& cancel,
                                                              const fs::path& name) {
  std::string ext = (name.empty() ? path : name).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // An extension that is not valid UTF-8 is emptied, so its bytes never reach the error text
  // below; it then matches no format and is refused.
  if (!util::is_valid_utf8(ext)) ext.clear();
  if (util::ascii_lower(ext) == "pdf") {
    auto text = pdf_text_for_markdown(path, cancel);
    if (!text) return std::unexpected(ToolError::execution(text.error()));
    if (text->empty()) return std::unexpected(ToolError::execution(kNoPdfText));
    return std::move(*text);
  }
  if (ext == "csv" || ext == "txt" || ext == "md") return read_utf8_file(path);
  auto format = office_format_of_extension(ext);
  if (!format)
    return std::unexpected(ToolError::invalid_args(
        fmt::format("unsupported format '.{}'; supported: docx, xlsx, pptx, doc, xls, ppt, pdf, md, csv", ext)));
  return read_office_file(*format, path, cancel);
}

}  // namespace pennorak::tools
