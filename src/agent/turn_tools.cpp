#include "agent/turn_tools.h"

#include "tools/pdf_read.h"
#include "tools/registry.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kPdfReadVision =
    "Read PDF intelligently. Pass path only — extracts text first. PDFs with ≤4 pages go directly to full vision (no "
    "judge). PDFs over 20 pages return PDFium text only (no vision) to save tokens. PDFs with 5–20 pages may judge "
    "whether full page vision is needed. For PDFium-only without judging, use office_read_to_markdown.";
constexpr std::string_view kPdfReadText =
    "Read PDF via PDFium text extraction. Pass path only. Scan PDFs with no text layer require a vision-capable "
    "model (e.g. Kimi K2.6).";

}  // namespace

std::vector<ToolDefinition> build_turn_tools(const tools::ToolRegistry& registry, ModelId model,
                                             bool web_search_enabled) {
  bool vision = model_supports_vision(model);
  std::vector<ToolDefinition> out;
  out.reserve(registry.specs.size());
  for (const auto& spec : registry.specs) {
    if (!web_search_enabled && spec.name.starts_with("web_")) continue;
    if (spec.name == "image_read" && !vision) continue;
    ToolDefinition def{std::string(spec.name), std::string(spec.description), spec.parameters,
                       spec.name == "clarify_ask"};
    if (spec.name == "pdf_read") {
      def.description = vision ? kPdfReadVision : kPdfReadText;
      def.parameters = tools::pdf_read_parameters();
    }
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace pennorak::agent
