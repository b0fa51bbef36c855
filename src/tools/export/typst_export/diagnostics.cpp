/*
 * Turns compiler messages with zero-based positions into records that carry a class, a repair
 * instruction and a caret snippet, and gives failures with no compiler message the same record
 * shape. The handed texts first go through diagnostic_sources_of into a map keyed by normalised
 * path. Classification and warnings then both place their spans through locate_diagnostic_span,
 * which looks in that map. A span whose file is not in the map still yields a record, only without
 * a place. Line starts are split once, when a source is constructed, and later lookups rely on
 * that table.
 */
#include "tools/export/typst_export/diagnostics.h"

#include <algorithm>
#include <array>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/export/typst_export/environment.h"
#include "tools/export/typst_export/project_files.h"
#include "tools/export/typst_export/templates.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIoGuidance = "检查输入路径与沙箱权限后重试。";

// Both needles are searched for, so a row with one word repeats it: an empty needle would be found
// in every message and make the row match everything.
struct ClassRow {
  std::array<std::string_view, 2> needles;
  std::string_view error_type;
  std::string_view guidance;
};

// First row whose needle occurs in the lower-cased message wins.
const std::array<ClassRow, 6> kClasses{{
    {{"unknown variable", "unknown function"},
     "unknown-variable",
     "检查函数/变量名拼写；内置函数多用连字符，如 fill-blank、calc-item。用 fs_patch 只改出错行。"},
    {{"unexpected argument", "missing argument"},
     "unexpected-argument",
     "检查函数参数是否使用命名形式，如 fill-blank(width: 2.5cm) 而非 fill-blank(2.5cm)。用 fs_patch 局部修改。"},
    {{"unknown font", "font family"},
     "unknown-font",
     "字体未找到；优先使用 apply-zh-body/apply-en-body 与内置 fonts.typ，勿手写系统字体名。"},
    {{"file not found", "failed to load"},
     "file-not-found",
     "检查 #import 路径；内置模块用 \"/pennorak/typst/...\"，项目内用相对路径。"},
    {{"expected", "unexpected"},
     "syntax",
     "Typst 语法错误；对照 typst-guide 与场景模板，用 fs_patch 修正出错行，勿整篇重写。"},
    {{"type", "type"}, "type-error", "类型不匹配；检查函数参数类型与内容块 [] 用法，用 fs_patch 局部修改。"},
}};
constexpr std::string_view kOtherGuidance = "根据 message 与 snippet 定位出错行，用 fs_patch 做最小修改；禁止整篇重写 .typ。";

// Length in bytes of the UTF-8 sequence starting at s[i]; 0 when none.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  // Running out of text gives 0, which is how byte_of notices a position beyond the end.
  if (i >= s.size()) return 0;
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE4 >> 4 is 0xE, so 3 bytes. A continuation byte
  // such as 0x80 matches no pattern and gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The line breaks the compiler counts: LF, CR LF, CR, VT, FF, NEL, LS, PS.
std::size_t newline_len(std::string_view s, std::size_t i) {
  char c = s[i];
  // CR LF must count as one break, or every later line number would be one too high: "a\r\nb" has
  // its second line at byte 3.
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == '\x0B' || c == '\x0C') return 1;
  auto rest = s.substr(i);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

}  // namespace

DiagnosticSource::DiagnosticSource(std::string text) : text_(std::move(text)) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < text_.size();) {
    std::size_t nl = newline_len(text_, i);
    if (nl) {
      i += nl;
      // A text that ends in a break gets a last, empty line starting at text_.size(), so a
      // position there is still valid.
      starts_.push_back(i);
    } else {
      std::size_t n = utf8_len(text_, i);
      // A byte that starts no valid sequence is stepped over singly, so the loop still reaches the
      // end.
      i += n ? n : 1;
    }
  }
}

// Walks whole characters from the line's start, since positions count characters and not bytes: in
// a line "é=1", character 1 is byte 2 of the line. A position exactly at the end of the text is
// accepted; one step more gives none.
std::optional<std::size_t> DiagnosticSource::byte_of(TextPos pos) const {
  if (pos.line >= starts_.size()) return std::nullopt;
  std::size_t at = starts_[pos.line];
  for (std::uint32_t k = 0; k < pos.character; ++k) {
    std::size_t n = utf8_len(text_, at);
    if (n == 0) return std::nullopt;
    at += n;
  }
  return at;
}

nlohmann::json to_json(const TypstDiagnostic& d) {
  nlohmann::json j{{"error_type", d.error_type},
                   {"message", d.message},
                   {"hints", d.hints},
                   {"fix_guidance", d.fix_guidance}};
  // Absent fields are left out of the object instead of being written as null.
  if (d.file) j["file"] = *d.file;
  if (d.line) j["line"] = *d.line;
  if (d.column) j["column"] = *d.column;
  if (d.snippet) j["snippet"] = *d.snippet;
  return j;
}

nlohmann::json to_json(const TypstWarning& w) {
  nlohmann::json j{{"message", w.message}};
  if (w.file) j["file"] = *w.file;
  if (w.line) j["line"] = *w.line;
  return j;
}

std::string typst_vpath_text(std::string_view vpath) {
  std::string s(vpath);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Drops all leading separators, so "/a/b.typ" and "a/b.typ" become the same map key. A text of
  // separators alone becomes empty.
  std::size_t lead = s.find_first_not_of('/');
  return lead == std::string::npos ? std::string() : s.substr(lead);
}

std::optional<PlacedSpan> locate_diagnostic_span(const std::optional<CompilerSpan>& span,
                                                 const DiagnosticSources& sources) {
  if (!span) return std::nullopt;
  auto found = sources.find(typst_vpath_text(span->file));
  if (found == sources.end()) return std::nullopt;
  const DiagnosticSource& src = found->second;
  auto start = src.byte_of(span->start);
  auto end = src.byte_of(span->end);
  if (!start || !end) return std::nullopt;

  const auto& starts = src.line_starts();
  // The first line start beyond the offset belongs to the following line, so the one before it
  // holds the offset. With starts 0, 3, 7 and offset 3, next points at 7 and line is 1. Since
  // starts[0] is 0, next is never begin() and the subtraction cannot wrap.
  auto next = std::upper_bound(starts.begin(), starts.end(), *start);
  std::size_t line = static_cast<std::size_t>(next - starts.begin()) - 1;
  std::string_view text = src.text();
  std::size_t line_start = starts[line];
  std::size_t line_end = next == starts.end() ? text.size() : *next;
  std::size_t column = util::char_count(text.substr(line_start, *start - line_start));

  // The slice reaches to the next line's start and still holds the break, which has to go so that
  // the caret row sits directly below the text.
  std::string_view cut = text.substr(line_start, line_end - line_start);
  while (!cut.empty() && (cut.back() == '\r' || cut.back() == '\n')) cut.remove_suffix(1);
  std::size_t carets = *end > *start ? util::char_count(text.substr(*start, *end - *start)) : 0;
  std::string snippet(cut);
  snippet += '\n';
  snippet.append(column, ' ');
  // An empty span still gets one caret. For "let x = y" with characters 8 to 9, the row is eight
  // spaces and one caret, and the reported column is 9.
  snippet.append(std::max<std::size_t>(carets, 1), '^');
  return PlacedSpan{found->first, static_cast<std::uint32_t>(line + 1), static_cast<std::uint32_t>(column + 1),
                    std::move(snippet)};
}

TypstDiagnostic classify_typst_diagnostic(const CompilerDiagnostic& d, const DiagnosticSources& sources) {
  TypstDiagnostic out;
  out.error_type = "other";
  out.message = d.message;
  out.hints = d.hints;
  out.fix_guidance = kOtherGuidance;
  std::string lower = util::to_lower_full(d.message);
  // Row order matters because the needles overlap: "unexpected argument" also contains "expected",
  // so the argument row has to come before the syntax row to be reached.
  for (const auto& row : kClasses) {
    bool hit = std::any_of(row.needles.begin(), row.needles.end(),
                           [&](std::string_view n) { return lower.find(n) != std::string::npos; });
    if (hit) {
      out.error_type = row.error_type;
      out.fix_guidance = row.guidance;
      break;
    }
  }
  if (auto placed = locate_diagnostic_span(d.span, sources)) {
    out.file = std::move(placed->file);
    out.line = placed->line;
    out.column = placed->column;
    out.snippet = std::move(placed->snippet);
  } else {
    // Replaces the class found above, but the guidance of the matched row stays.
    out.error_type = "unlocated";
  }
  return out;
}

TypstWarning typst_warning_from(const CompilerDiagnostic& d, const DiagnosticSources& sources) {
  TypstWarning w{d.message, std::nullopt, std::nullopt};
  if (auto placed = locate_diagnostic_span(d.span, sources)) {
    w.file = std::move(placed->file);
    w.line = placed->line;
  }
  return w;
}

// The first text stored under a normalised path stays and a later one is dropped, so insertion
// order decides which text snippets quote.
void insert_diagnostic_source(DiagnosticSources& map, std::string_view vpath, std::string text) {
  // The compiler serves a built-in text before a project file of the same path.
  map.try_emplace(typst_vpath_text(vpath), std::move(text));
}

std::expected<void, std::string> check_typst_entry(const fs::path& root, const fs::path& entry) {
  auto entry_vpath = typst_entry_vpath(root, entry);
  if (!entry_vpath) return std::unexpected(entry_vpath.error());
  // Read beneath the root as the compile reads it; diagnostics take their
  // text from the compile's own read, not from this one.
  auto text = core::read_project_file(root, entry, kMaxTypstFileBytes);
  std::string error = text ? std::string() : text.error();
  if (text && !util::is_valid_utf8(*text)) error = "stream did not contain valid UTF-8";
  if (!error.empty()) return std::unexpected("无法读取入口文件 " + util::to_utf8_lossy(entry.native()) + ": " + error);
  return {};
}

// Entries without string "vpath" and "text" are skipped, and anything but an array gives an empty
// map; the diagnostics concerned then come out unlocated instead of the export failing here.
DiagnosticSources diagnostic_sources_of(const nlohmann::json& files) {
  DiagnosticSources map;
  if (!files.is_array()) return map;
  for (const auto& f : files) {
    if (!f.is_object()) continue;
    auto vpath = f.find("vpath");
    auto text = f.find("text");
    if (vpath == f.end() || text == f.end() || !vpath->is_string() || !text->is_string()) continue;
    insert_diagnostic_source(map, vpath->get<std::string>(), text->get<std::string>());
  }
  return map;
}

// Holds exactly one diagnostic, which keeps the rule that a failure is never without one.
TypstExportFailure typst_io_error_diagnostics(std::string text) {
  TypstDiagnostic d;
  d.error_type = "other";
  d.message = std::move(text);
  d.fix_guidance = kIoGuidance;
  return TypstExportFailure{{std::move(d)}, {}};
}

TypstExportFailure typst_empty_pdf_diagnostics() { return typst_io_error_diagnostics("导出的 PDF 无页面"); }

}  // namespace pennorak::tools
