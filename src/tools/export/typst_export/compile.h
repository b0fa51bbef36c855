#pragma once
// The compile step of typst_to_pdf: the document compiled by the sidecar
// into a temporary PDF beside the output, its pages counted; and the move
// of a finished temporary PDF onto the output.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "tools/export/typst_export/diagnostics.h"
#include "tools/export/typst_export/sidecar.h"
#include "util/cancel.h"

namespace pennorak::tools {

struct TypstExportOutput {
  std::filesystem::path temp_pdf;
  std::uint32_t pages = 0;  // at least 1
  std::vector<TypstWarning> warnings;  // at most 10
};

// The compile's own outcome, a document that does not compile, or the
// sidecar stopped (time limit, cancel) or broken; in the last case no
// temporary PDF is left.
using TypstCompileOutcome = std::variant<TypstExportOutput, TypstExportFailure, SidecarFailure>;

TypstCompileOutcome compile_typst_to_pdf(const std::filesystem::path& root, const std::filesystem::path& entry,
                                         std::chrono::steady_clock::time_point deadline,
                                         const util::CancelFlag& cancel,
                                         std::uint64_t memory = kTypstSidecarMemory);

// A fresh private file (unique, ours alone) in the system's temporary
// folder, made before a helper process writes it by name: outside the
// project, so no folder of it swapped for a link can redirect the write.
std::expected<std::filesystem::path, std::string> typst_temp_pdf_path();

// Puts the finished temp at out (under root) through a temporary of our own
// renamed over it; temp is removed either way.
std::expected<void, std::string> publish_export_pdf(const std::filesystem::path& root,
                                                    const std::filesystem::path& temp,
                                                    const std::filesystem::path& out);
void remove_file_quietly(const std::filesystem::path& path);

// Pages of the PDF's page tree, or the reader's error text.
std::expected<std::uint64_t, std::string> count_written_pdf_pages(const std::filesystem::path& path);

}  // namespace pennorak::tools
