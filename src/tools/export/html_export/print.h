#pragma once
// The html_to_pdf call as a turn runs it: the page printed by the shell's
// print view into a temporary file beside the output, which becomes the
// output only when it is a PDF with pages.
#include <chrono>

#include "core/html_print.h"
#include "tools/export/html_export/mod.h"

namespace pennorak::tools {

inline constexpr std::chrono::seconds kHtmlExportLimit{30};

struct HtmlExportTiming {
  std::chrono::milliseconds limit = kHtmlExportLimit;
  std::chrono::milliseconds settle{300};
};

// What the print view is asked for these arguments.
core::HtmlPrintRequest html_print_request(const ToolContext& ctx, const HtmlToPdfArgs& args,
                                          const std::filesystem::path& temp, const HtmlExportTiming& timing);

ToolResult export_html_to_pdf(const ToolContext& ctx, const nlohmann::json& args, const HtmlExportTiming& timing = {});

}  // namespace pennorak::tools
