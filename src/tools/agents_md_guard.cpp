#include "tools/agents_md_guard.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "util/unicode.h"

namespace pennorak::tools {
namespace {

constexpr std::string_view kAgentsMdName = "AGENTS.md";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_agents_md_name(std::string_view text) {
  std::string_view trimmed = util::trim_ws(text);
  if (trimmed.size() != kAgentsMdName.size()) return false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i] == '\\' ? '/' : trimmed[i];
    if (ascii_lower(c) != ascii_lower(kAgentsMdName[i])) return false;
  }
  return true;
}

core::SandboxResult<bool> is_agents_md_path(const std::filesystem::path& root, std::string_view path) {
  auto key = core::resolve_project_path(root, path);
  if (!key) return std::unexpected(key.error());
  if (is_agents_md_name(*key)) return true;
  // Judged on the file itself: a link among the folders ("dotlink -> .")
  // may lead back to the root under another name.
  auto target = core::resolve_write_path(root, path);
  if (!target || !is_agents_md_name(target->filename().native())) return false;
  std::error_code ec;
  auto folder = std::filesystem::canonical(target->parent_path(), ec);
  return !ec && folder == root;
}

std::expected<void, std::string> guard_agents_md_write(const std::filesystem::path& root, std::string_view path,
                                                       bool is_init_turn, bool agents_md_approved,
                                                       std::optional<std::string_view> content) {
  auto is_agents_md = is_agents_md_path(root, path);
  if (!is_agents_md) return std::unexpected(is_agents_md.error().text());
  if (!*is_agents_md) return {};
  if (!is_init_turn)
    return std::unexpected(std::string(kAgentsMdName) +
                           " can only be written during /init; use /init or edit the file manually");
  if (!agents_md_approved)
    return std::unexpected(std::string(kAgentsMdName) +
                           " write requires confirm_agents_md approval in this /init turn");
  if (content) return check_agents_md_size(*content);
  return {};
}

std::expected<void, std::string> check_agents_md_size(std::string_view content) {
  if (util::char_count(content) <= kAgentsMdMaxChars) return {};
  return std::unexpected("AGENTS.md exceeds " + std::to_string(kAgentsMdMaxChars) +
                         " characters; compress before writing");
}

}  // namespace pennorak::tools
