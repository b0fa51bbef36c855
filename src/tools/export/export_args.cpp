/*
 * Checks the arguments an export needs before any work starts. read_export_paths takes both
 * strings, tests the .pdf ending and only then resolves the source; the first failure is returned
 * and the later steps do not run.
 */
#include "tools/export/export_args.h"

#include "core/sandbox.h"

namespace pennorak::tools {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // Folds A to Z only, independent of the locale; other bytes must match exactly.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<std::filesystem::path, ToolError> resolve_export_source(const ToolContext& ctx, std::string_view path) {
  auto resolved = core::resolve_read_path(ctx.project_root, path);
  if (!resolved) {
    auto kind = resolved.error().kind;
    // An I/O failure is reported as a missing path too; the remaining kinds stay sandbox errors.
    if (kind == core::SandboxErrorKind::NotFound || kind == core::SandboxErrorKind::Io) {
      return std::unexpected(ToolError::execution("路径不存在: " + std::string(path)));
    }
    return std::unexpected(ToolError::sandbox(resolved.error()));
  }
  return std::move(*resolved);
}

std::expected<ExportPaths, ToolError> read_export_paths(const ToolContext& ctx, const nlohmann::json& args) {
  auto path = required_str_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto out_path = required_str_arg(args, "out_path");
  if (!out_path) return std::unexpected(out_path.error());
  // The size test must come first, since size() - 4 would wrap around on a shorter string.
  // Report.PDF passes.
  if (out_path->size() < 4 || !equals_ascii_ci(std::string_view(*out_path).substr(out_path->size() - 4), ".pdf")) {
    return std::unexpected(ToolError::invalid_args("out_path must end with .pdf"));
  }
  auto resolved = resolve_export_source(ctx, *path);
  if (!resolved) return std::unexpected(resolved.error());
  return ExportPaths{std::move(*path), std::move(*out_path), std::move(*resolved)};
}

}  // namespace pennorak::tools
