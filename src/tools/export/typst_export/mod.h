#pragma once
// The Typst export tools: registry entries, the typst_to_pdf argument check
// and the compile step.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "tools/tool_spec.h"
#include "tools/export/typst_export/sidecar.h"

namespace pennorak::tools {

struct TypstExportArgs {
  std::filesystem::path entry;  // the .typ file to compile (a folder already replaced by its main.typ)
  std::filesystem::path out;    // sandbox-resolved; its parent folders exist
  std::string out_path;         // as the model wrote it; echoed in the result
  std::filesystem::path root;   // the project root of the call
};

// An existing .typ file (any ASCII case) or a folder's main.typ; the failure
// is the message text.
std::expected<std::filesystem::path, std::string> resolve_typst_entry(const std::filesystem::path& path);

std::expected<TypstExportArgs, ToolError> parse_typst_to_pdf_args(const ToolContext& ctx, const nlohmann::json& args);

// The call as the turn runs it: the compile under a time limit (60 s; the
// turn's cancel stops it too) and a memory bound, then the PDF moved onto
// the output.
inline constexpr std::chrono::seconds kTypstExportLimit{60};
ToolResult export_typst_to_pdf(const ToolContext& ctx, const nlohmann::json& args,
                               std::chrono::milliseconds limit = kTypstExportLimit,
                               std::uint64_t memory = kTypstSidecarMemory);

ToolSpec typst_to_pdf_spec();
ToolSpec typst_list_templates_spec();
ToolSpec typst_read_template_spec();

}  // namespace pennorak::tools
