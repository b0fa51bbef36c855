#pragma once
// The Markdown conversion worker: each conversion runs the bundled
// libraries in a fresh JavaScriptCore context in an engine host process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsc/host_process.h"
#include "tools/export/markdown_html/themes.h"

namespace pennorak::tools::markdown {

inline constexpr std::size_t kMaxMarkdownBytes = 524288;
inline constexpr std::size_t kMaxSlides = 200;

struct MarkdownOptions {
  std::string lang = "zh-CN";
  bool toc = true;
  bool math = true;
  bool highlight = true;
  bool mermaid = true;
};

struct TocEntry {
  std::string id;
  std::string text;
  std::uint8_t level = 2;
};

struct SlideConversion {
  std::string html;
  std::string css;
  bool needs_katex = false;
  bool needs_mermaid = false;
};

struct DocumentConversion {
  nlohmann::json meta = nlohmann::json::object();
  std::string body_html;
  std::vector<TocEntry> toc;
  bool needs_katex = false;
  bool needs_mermaid = false;
};

// How long a conversion may run: the script is stopped at `script`, the
// conversion's host process is ended at `wait`.
struct ConversionLimits {
  std::chrono::milliseconds script{60000};
  std::chrono::milliseconds wait{62000};
  std::uint64_t memory_mib = jsc::kHostMemoryMib;
  std::filesystem::path host{};  // empty: the engine host beside the program
  jsc::ReadyHosts* ready = nullptr;  // the application state's hosts started ahead, if any
};

// The engine host runs a conversion when given this flag.
inline constexpr std::string_view kMarkdownHostFlag = "--markdown";

enum class ConversionKind { Document, Slides };

std::optional<std::string> check_markdown_limits(MarkdownProfile profile, std::string_view markdown);
// The size limit's message for a Markdown text (or file) of `size` bytes.
std::string markdown_too_large_text(std::uint64_t size);

std::expected<std::string, std::string> run_markdown_conversion(ConversionKind kind, const nlohmann::json& payload,
                                                                std::string_view driver, ConversionLimits limits = {});

// The engine host's main for one conversion.
int run_markdown_host_process(int argc, char** argv);

std::expected<SlideConversion, std::string> convert_slides_js(std::string_view markdown, std::string_view theme_css,
                                                              std::string_view theme_name, ConversionLimits limits = {});
std::expected<DocumentConversion, std::string> convert_document_js(std::string_view markdown,
                                                                   const MarkdownOptions& options,
                                                                   bool resume_grid_layout,
                                                                   ConversionLimits limits = {});

// The result text of a driver, turned into the records above.
std::expected<SlideConversion, std::string> parse_slide_result(std::string_view text);
std::expected<DocumentConversion, std::string> parse_document_result(std::string_view text);

}  // namespace pennorak::tools::markdown
