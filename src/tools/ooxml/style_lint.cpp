/*
 * Checks the styling of a Word document by searching the XML of its main part as text, without
 * building a tree. The file is opened as a zip, the main part located and decoded to UTF-8, then
 * cut into paragraph and table chunks that are measured one by one. The styles part is handed over
 * as a callback, so it is read only if the document itself leaves the font question open. Findings
 * come back as warnings to show the user; an error means the package could not be read.
 */
#include "tools/ooxml/style_lint.h"

#include "tools/ooxml/docx_style_lint.h"

#include <fcntl.h>
#include <unicode/utf8.h>
#include <zip.h>

#include <cerrno>
#include <functional>

#include "core/sandbox.h"
#include "tools/ooxml/main_part.h"
#include "util/charset.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace ooxml {
namespace {

// Both limits are exceeded only by a larger count: 600 body characters without a heading pass, 601
// give the warning.
constexpr std::uint64_t kHeadinglessLimit = 600;
constexpr std::uint64_t kParagraphLimit = 500;

ToolError exec(std::string text) { return ToolError::execution(std::move(text)); }

// The next start or empty tag named exactly `name` at or after pos.
std::size_t find_element(std::string_view text, std::string_view name, std::size_t pos) {
  const std::string open = "<" + std::string(name);
  while ((pos = text.find(open, pos)) != std::string_view::npos) {
    // The character after the name decides: a search for "w:p" passes over "<w:pPr", and one for
    // "w:t" over "<w:tbl" and "<w:tab". A name cut off by the end of the text is no match.
    std::size_t after = pos + open.size();
    if (after < text.size()) {
      char c = text[after];
      if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return pos;
    }
    pos = after;
  }
  return std::string_view::npos;
}

bool is_empty_element(std::string_view text, std::size_t start) {
  std::size_t gt = text.find('>', start);
  return gt != std::string_view::npos && text[gt - 1] == '/';
}

// Chunks of the elements named `name`: each from its start tag through the
// first matching end tag (or the end of the text); an empty element alone.
std::vector<std::string_view> element_chunks(std::string_view text, std::string_view name) {
  std::vector<std::string_view> out;
  const std::string close = "</" + std::string(name) + ">";
  std::size_t pos = 0;
  while ((pos = find_element(text, name, pos)) != std::string_view::npos) {
    std::size_t end;
    if (is_empty_element(text, pos)) {
      // The '>' is known to exist here, since is_empty_element has just found it.
      end = text.find('>', pos) + 1;
    } else {
      std::size_t c = text.find(close, pos);
      end = c == std::string_view::npos ? text.size() : c + close.size();
    }
    out.push_back(text.substr(pos, end - pos));
    // The search goes on after the chunk, so chunks never overlap and stay in document order.
    pos = end;
  }
  return out;
}

bool is_cjk(char32_t c) {
  // Ideographs only: kana, hangul and full-width punctuation do not count as Chinese text.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool has_cjk(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i forward even over malformed bytes and then gives a negative c, so bad UTF-8
    // is skipped and the loop still ends.
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0 && is_cjk(static_cast<char32_t>(c))) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

bool starts_like_manual_bullet(std::string_view text) {
  std::string_view rest = util::trim_start_ws(text);
  if (rest.starts_with("\xE2\x80\xA2") || rest.starts_with("\xC2\xB7") || rest.starts_with("\xE2\x97\x8F")) return true;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Digits count only with a dot right after them: "3. Item" is a typed number, "2024 report" and
  // a bare "12" are not.
  return digits > 0 && digits < rest.size() && rest[digits] == '.';
}

}  // namespace

ParagraphLintInfo paragraph_lint_info(std::string_view xml, std::uint64_t position) {
  ParagraphLintInfo info;
  // position counts from zero, while the number shown in warnings counts from one.
  info.number = position + 1;
  std::size_t pos = 0;
  // The texts of all runs are joined without a separator, so a word split over several runs is
  // measured whole. Entities stay as written: "&amp;" adds five characters to the text.
  while ((pos = find_element(xml, "w:t", pos)) != std::string_view::npos) {
    std::size_t gt = xml.find('>', pos);
    if (gt == std::string_view::npos) break;
    if (xml[gt - 1] == '/') {
      pos = gt + 1;
      continue;
    }
    std::size_t close = xml.find("</w:t>", gt + 1);
    std::size_t end = close == std::string_view::npos ? xml.size() : close;
    info.text.append(xml.substr(gt + 1, end - gt - 1));
    // Resuming at the end tag is enough, as "</w:t>" cannot match a search for "<w:t".
    pos = end;
  }
  info.chars = util::char_count(info.text);
  info.is_heading = contains(xml, "w:pStyle") && (contains(xml, "Heading") || contains(xml, "heading"));
  info.has_numbering = contains(xml, "w:numPr");
  return info;
}

std::expected<std::string, ToolError> read_zip_entry_text(const ZipReader& zip, std::string_view name) {
  auto index = zip.find(name);
  if (!index) {
    zip_error_t err;
    zip_error_init_with_code(&err, ZIP_ER_NOENT);
    // The message is copied into text before zip_error_fini, which may free the string that
    // zip_error_strerror returned.
    std::string text = std::string(name) + ": " + zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(exec(text));
  }
  auto bytes = zip.read_all(*index);
  if (!bytes) return std::unexpected(exec(std::string(name) + ": " + bytes.error()));
  // Read as every reader of parts reads one.
  auto text = util::part_as_utf8(std::move(*bytes));
  if (!text) return std::unexpected(exec(text.error()));
  return std::move(*text);
}

std::vector<std::string> lint_document_text(std::string_view document, const std::function<std::string()>& styles) {
  std::vector<std::string> warnings;
  std::vector<ParagraphLintInfo> paragraphs;
  // The count of paragraphs so far serves as the position, so numbers follow the order of the
  // chunks, empty paragraphs included.
  for (std::string_view chunk : element_chunks(document, "w:p"))
    paragraphs.push_back(paragraph_lint_info(chunk, paragraphs.size()));

  std::uint64_t body_chars = 0;
  bool any_heading = false;
  for (const auto& p : paragraphs) {
    // Heading text is left out of the body total, though one heading anywhere is enough to
    // suppress the warning.
    if (p.is_heading) any_heading = true;
    else body_chars += p.chars;
  }
  if (body_chars > kHeadinglessLimit && !any_heading)
    warnings.push_back("全文超过 " + std::to_string(kHeadinglessLimit) + " 字但没有任何标题样式，请用 HeadingLevel 分层");

  for (const auto& p : paragraphs) {
    if (p.is_heading || !has_cjk(p.text)) continue;
    // styles() runs at most once, as the loop breaks after the first body paragraph with Chinese
    // text, and not at all when the document names an eastAsia font itself.
    if (!contains(document, "eastAsia") && !contains(styles(), "eastAsia"))
      warnings.push_back(
          "文档含中文但未配置 eastAsia 字体，中文将回退为默认衬线字体；请在 styles.default 中设置 font.eastAsia（如微软雅黑）");
    break;
  }

  for (const auto& p : paragraphs) {
    // The length limit applies to headings as well. One paragraph can give both this warning and
    // the next.
    if (p.chars > kParagraphLimit)
      warnings.push_back("第 " + std::to_string(p.number) + " 段超过 " + std::to_string(kParagraphLimit) + " 字（当前 " +
                         std::to_string(p.chars) + " 字），建议拆分段落或转为列表");
    if (!p.has_numbering && starts_like_manual_bullet(p.text))
      warnings.push_back("第 " + std::to_string(p.number) + " 段检测到手工输入的项目符号，请改用 numbering 配置");
  }

  std::uint64_t table = 0;
  for (std::string_view xml : element_chunks(document, "w:tbl")) {
    ++table;
    // Both a table width and at least one grid column are needed; lacking either gives the
    // warning.
    if (!contains(xml, "w:tblW") || !contains(xml, "w:gridCol"))
      warnings.push_back("第 " + std::to_string(table) + " 个表格未设置 columnWidths/width，跨平台渲染会变形");
  }
  return warnings;
}

}  // namespace ooxml

std::expected<std::vector<std::string>, ToolError> lint_docx_file(const std::filesystem::path& docx) {
  auto zip = ooxml::ZipReader::open(docx);
  if (!zip) return std::unexpected(ToolError::execution(zip.error()));
  auto located = ooxml::locate_main_part(*zip, "word/document.xml");
  if (!located) return std::unexpected(ToolError::execution(located.error()));
  const std::string main = std::move(*located);
  PNK_TRY(std::string document, ooxml::read_zip_entry_text(*zip, main));
  // Captures the open zip and main by reference, so it must be called before this function
  // returns. A styles part that is missing or unreadable becomes empty text, which counts as
  // having no eastAsia font rather than failing the lint.
  auto styles = [&] {
    const std::string folder(ooxml::part_folder(main));
    auto text = ooxml::read_zip_entry_text(*zip, folder.empty() ? "styles.xml" : folder + "/styles.xml");
    return text ? std::move(*text) : std::string();
  };
  return ooxml::lint_document_text(document, styles);
}

std::expected<std::vector<std::string>, std::string> lint_docx_style(const std::filesystem::path& docx) {
  auto warnings = lint_docx_file(docx);
  // std::get relies on lint_docx_file making its errors as execution errors; with another kind in
  // the variant it would throw.
  if (!warnings) return std::unexpected(std::get<Execution>(warnings.error().v).text);
  return std::move(*warnings);
}

}  // namespace pennorak::tools
