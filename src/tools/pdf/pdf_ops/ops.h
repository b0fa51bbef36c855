#pragma once
// The page tools' handlers and their cores.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/pdf/pdf_ops/document.h"
#include "tools/pdf/pdf_ops/page_list.h"
#include "tools/tool_spec.h"

namespace pennorak::tools::pdf_ops {

ToolResult pdf_merge(const ToolContext& ctx, nlohmann::json args);
ToolResult pdf_split(const ToolContext& ctx, nlohmann::json args);
ToolResult pdf_delete_pages(const ToolContext& ctx, nlohmann::json args);
ToolResult pdf_rotate(const ToolContext& ctx, nlohmann::json args);

// Files lie under root and are read and written beneath it. The output
// may be an input: its write lock is held from before the reading to the
// rename, and `cancel` ends the wait for it.
// Page count of the written file.
std::expected<std::uint32_t, ToolError> merge_pdfs(const std::filesystem::path& root, const std::vector<std::filesystem::path>& inputs,
                                                   const std::filesystem::path& out, const util::CancelFlag& cancel = nullptr);
std::expected<std::uint32_t, ToolError> extract_pdf_ranges(const std::filesystem::path& root, const std::filesystem::path& in, std::string_view ranges,
                                                           const std::filesystem::path& out, const util::CancelFlag& cancel = nullptr);
std::expected<std::vector<std::string>, ToolError> burst_pdf(const std::filesystem::path& root, const std::filesystem::path& in,
                                                             const std::filesystem::path& out_dir,
                                                             const util::CancelFlag& cancel = nullptr);
// Pages left.
std::expected<std::uint32_t, ToolError> delete_pdf_pages(const std::filesystem::path& root, const std::filesystem::path& in,
                                                         const std::filesystem::path& out,
                                                         const std::vector<std::uint64_t>& pages,
                                                         const util::CancelFlag& cancel = nullptr);
// The same on a document loaded already, which it changes.
std::expected<std::uint32_t, ToolError> delete_loaded_pages(PdfDocument& doc, const std::filesystem::path& root,
                                                            const std::filesystem::path& out,
                                                            const std::vector<std::uint64_t>& pages);
// Pages rotated.
std::expected<std::uint32_t, ToolError> rotate_pdf_pages(const std::filesystem::path& root, const std::filesystem::path& in,
                                                         const std::filesystem::path& out, std::int64_t angle,
                                                         bool relative, const std::optional<PageList>& pages,
                                                         const util::CancelFlag& cancel = nullptr);

// The same on a document loaded already, which it changes.
std::expected<std::uint32_t, ToolError> rotate_loaded_pages(PdfDocument& doc, const std::filesystem::path& root,
                                                            const std::filesystem::path& out, std::int64_t angle,
                                                            bool relative, const std::optional<PageList>& pages);

}  // namespace pennorak::tools::pdf_ops
