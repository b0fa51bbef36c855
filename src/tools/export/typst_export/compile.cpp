#include "tools/export/typst_export/compile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "core/atomic_write.h"
#include "tools/export/typst_export/environment.h"
#include "tools/export/typst_export/project_files.h"
#include "tools/export/typst_export/templates.h"
#include "util/temp_dir.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxWarnings = 10;

std::optional<TextPos> text_pos(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto line = j.find("line");
  auto ch = j.find("character");
  if (line == j.end() || ch == j.end() || !line->is_number_unsigned() || !ch->is_number_unsigned())
    return std::nullopt;
  return TextPos{line->get<std::uint32_t>(), ch->get<std::uint32_t>()};
}

// A sidecar diagnostic; a span only for files of the project or the
// built-in table (the compiler names them by absolute path under the root).
CompilerDiagnostic compiler_diagnostic(const nlohmann::json& j, const fs::path& root) {
  CompilerDiagnostic d;
  d.message = j.value("message", std::string());
  if (auto h = j.find("hints"); h != j.end() && h->is_array()) {
    for (const auto& hint : *h) {
      if (hint.is_string()) d.hints.push_back(hint.get<std::string>());
    }
  }
  std::string path = j.value("path", std::string());
  std::string package = j.value("package", std::string());
  auto range = j.find("range");
  if (path.empty() || !package.empty() || range == j.end() || !range->is_object()) return d;
  auto vpath = typst_entry_vpath(root, fs::path(path));
  auto start = text_pos(range->value("start", nlohmann::json()));
  auto end = text_pos(range->value("end", nlohmann::json()));
  if (vpath && start && end) d.span = CompilerSpan{*vpath, *start, *end};
  return d;
}

std::vector<CompilerDiagnostic> diagnostics_of(const nlohmann::json& answer, const char* key, const fs::path& root) {
  std::vector<CompilerDiagnostic> out;
  if (auto list = answer.find(key); list != answer.end() && list->is_array()) {
    for (const auto& d : *list) {
      if (d.is_object()) out.push_back(compiler_diagnostic(d, root));
    }
  }
  return out;
}

}  // namespace

std::expected<fs::path, std::string> typst_temp_pdf_path() {
  // Carries our process id and start time, so a killed run's file goes at
  // the next start (util::remove_gone_process_temps).
  auto path = util::create_temp_file(util::TempKind::Export);
  if (!path) return std::unexpected(core::os_error_text(path.error().value()));
  return std::move(*path);
}

void remove_file_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::expected<std::uint64_t, std::string> count_written_pdf_pages(const fs::path& path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    return QPDFPageDocumentHelper(pdf).getAllPages().size();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

TypstCompileOutcome compile_typst_to_pdf(const fs::path& root, const fs::path& entry,
                                         std::chrono::steady_clock::time_point deadline,
                                         const util::CancelFlag& cancel, std::uint64_t memory) {
  auto vpath = typst_entry_vpath(root, entry);
  if (!vpath) return typst_io_error_diagnostics(vpath.error());
  if (auto readable = check_typst_entry(root, entry); !readable) return typst_io_error_diagnostics(readable.error());

  auto made = typst_temp_pdf_path();
  if (!made) return typst_io_error_diagnostics("无法创建输出目录: " + made.error());
  const fs::path temp = *made;

  nlohmann::json fonts = nlohmann::json::array();
  for (const auto& f : typst_font_folders()) fonts.push_back(util::to_utf8_lossy(f.native()));
  nlohmann::json request{{"id", 1}, {"fontPaths", std::move(fonts)}, {"out", util::to_utf8_lossy(temp.native())}};

  nlohmann::json handed;
  auto answer = compile_project_in_sidecar(std::move(request), root, *vpath, deadline, cancel, memory, &handed);
  if (!answer) {
    // The process is gone: nothing writes the temporary file any more.
    remove_file_quietly(temp);
    return answer.error();
  }

  // Diagnostics point into the very texts the compiler was handed, never a
  // second read of their names.
  const auto sources = diagnostic_sources_of(handed);
  // The compiler names files under its private workspace.
  fs::path workspace(answer->value("workspace", std::string()));
  std::vector<TypstWarning> warnings;
  for (const auto& w : diagnostics_of(*answer, "warnings", workspace)) {
    if (warnings.size() == kMaxWarnings) break;
    warnings.push_back(typst_warning_from(w, sources));
  }
  auto errors = diagnostics_of(*answer, "errors", workspace);
  if (!errors.empty()) {
    remove_file_quietly(temp);
    TypstExportFailure failure{{}, std::move(warnings)};
    for (const auto& e : errors) failure.diagnostics.push_back(classify_typst_diagnostic(e, sources));
    return failure;
  }
  if (auto w = answer->find("writeError"); w != answer->end()) {
    remove_file_quietly(temp);
    return typst_io_error_diagnostics("无法写入 PDF: " + (w->is_string() ? w->get<std::string>() : w->dump()));
  }

  auto pages = count_written_pdf_pages(temp);
  if (!pages) {
    remove_file_quietly(temp);
    return typst_io_error_diagnostics("无法读取 PDF: " + pages.error());
  }
  if (*pages > std::numeric_limits<std::uint32_t>::max()) {
    remove_file_quietly(temp);
    return typst_io_error_diagnostics("页数溢出");
  }
  if (*pages == 0) {
    remove_file_quietly(temp);
    return typst_empty_pdf_diagnostics();
  }
  return TypstExportOutput{temp, static_cast<std::uint32_t>(*pages), std::move(warnings)};
}

std::expected<void, std::string> publish_export_pdf(const fs::path& root, const fs::path& temp,
                                                    const fs::path& out) {
  // Copied into a fresh temporary of our own beside out (its folder opened
  // beneath the root) and renamed over it: no fixed name there can be a
  // planted link, and the rename replaces a link at out instead of
  // following it.
  core::FileHandle source(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected("无法写入暂存 PDF: " + core::os_error_text(errno));
  remove_file_quietly(temp);
  auto pending = core::PendingFile::beside(root, out);
  if (!pending) return std::unexpected("无法写入暂存 PDF: " + pending.error().text());
  if (auto copied = pending->copy_from(source.get()); !copied)
    return std::unexpected("无法写入暂存 PDF: " + copied.error().text());
  if (auto done = pending->commit(); !done) return std::unexpected("无法写入最终 PDF: " + done.error().text());
  return {};
}

}  // namespace pennorak::tools
