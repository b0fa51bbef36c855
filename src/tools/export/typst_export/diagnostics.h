#pragma once
// Compiler errors and warnings as records a model can act on: a class, a
// repair instruction, and file, line, column and a caret snippet when the
// error can be placed in a source the map holds.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/cancel.h"

namespace pennorak::tools {

struct TypstDiagnostic {
  std::string error_type;
  std::string message;
  std::vector<std::string> hints;
  std::string fix_guidance;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::optional<std::string> snippet;
};

struct TypstWarning {
  std::string message;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
};

nlohmann::json to_json(const TypstDiagnostic& d);
nlohmann::json to_json(const TypstWarning& w);

struct TypstExportFailure {
  std::vector<TypstDiagnostic> diagnostics;  // at least one
  std::vector<TypstWarning> warnings;
};

// A position as the compiler reports it: 0-based line and characters
// (scalar values) into that line.
struct TextPos {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
};

struct CompilerSpan {
  std::string file;  // virtual path text, as typst_vpath_text gives it
  TextPos start;
  TextPos end;
};

// One diagnostic as the compiler gives it; no span: detached.
struct CompilerDiagnostic {
  std::string message;
  std::vector<std::string> hints;
  std::optional<CompilerSpan> span;
};

// A source text with its line starts split as the compiler splits lines.
class DiagnosticSource {
 public:
  explicit DiagnosticSource(std::string text);
  const std::string& text() const { return text_; }
  const std::vector<std::size_t>& line_starts() const { return starts_; }
  // The byte offset of a compiler position, or none when it lies outside
  // the text.
  std::optional<std::size_t> byte_of(TextPos pos) const;

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
};

using DiagnosticSources = std::map<std::string, DiagnosticSource, std::less<>>;

struct PlacedSpan {
  std::string file;
  std::uint32_t line;
  std::uint32_t column;
  std::string snippet;
};

// Rootless, "/" separators.
std::string typst_vpath_text(std::string_view vpath);

std::optional<PlacedSpan> locate_diagnostic_span(const std::optional<CompilerSpan>& span,
                                                 const DiagnosticSources& sources);
TypstDiagnostic classify_typst_diagnostic(const CompilerDiagnostic& d, const DiagnosticSources& sources);
TypstWarning typst_warning_from(const CompilerDiagnostic& d, const DiagnosticSources& sources);

void insert_diagnostic_source(DiagnosticSources& map, std::string_view vpath, std::string text);
// Whether the entry lies under the root and reads, beneath it, as UTF-8
// text; the "无法读取入口文件" text when not.
std::expected<void, std::string> check_typst_entry(const std::filesystem::path& root,
                                                   const std::filesystem::path& entry);
// The texts a compile was handed ({"vpath", "text"} objects), by path: the
// sources its diagnostics point into, exactly as the compiler read them.
DiagnosticSources diagnostic_sources_of(const nlohmann::json& files);

TypstExportFailure typst_io_error_diagnostics(std::string text);
TypstExportFailure typst_empty_pdf_diagnostics();

}  // namespace pennorak::tools
