#pragma once
// The pages of the Markdown export: report and résumé pages around the
// converted body, the slide page around the rendered deck, and local image
// sources rewritten to resolve from the page's folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tools/export/markdown_html/convert.h"

namespace pennorak::tools::markdown {

std::string escape_html_text(std::string_view text);

std::string render_document_page(MarkdownProfile profile, std::string_view lang, const DocumentConversion& doc,
                                 std::string_view body_html, const MarkdownOptions& options, bool katex, bool mermaid,
                                 bool highlight, std::string_view theme_file);

std::string assemble_marp_page(std::string_view lang, std::string_view deck_html, std::string_view deck_css, bool katex,
                               bool mermaid, std::string_view asset_prefix);

std::vector<std::string> normal_path_components(const std::filesystem::path& path);
std::string rewrite_image_sources(const std::filesystem::path& root, const std::vector<std::string>& base,
                                  std::string_view source);
std::string rewrite_page_images(std::string_view html, std::string_view path_arg, std::string_view output_rel,
                                const std::filesystem::path& root);

}  // namespace pennorak::tools::markdown
