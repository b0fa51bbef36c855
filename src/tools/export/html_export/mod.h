#pragma once
// The html_to_pdf tool: its registry entry and its argument check.
#include <expected>
#include <filesystem>
#include <string>

#include "tools/tool_spec.h"

namespace pennorak::tools {

struct HtmlToPdfArgs {
  std::filesystem::path input;   // the page to print (a folder already replaced by its index.html)
  std::filesystem::path output;  // sandbox-resolved; its parent folders exist
  std::string out_path;          // as the caller wrote it; echoed in the result
  std::string page_size;         // "A4" or "Letter"
  double margin_mm = 15;
  bool landscape = false;
};

// A folder gives its regular file index.html; any other entry must carry the
// extension "html" exactly. The failure is the message text.
std::expected<std::filesystem::path, std::string> resolve_html_input(const std::filesystem::path& resolved);

std::expected<HtmlToPdfArgs, ToolError> parse_html_to_pdf_args(const ToolContext& ctx, const nlohmann::json& args);

ToolSpec html_to_pdf_spec();

}  // namespace pennorak::tools
