/*
 * Decides whether a path leads to the AGENTS.md at the project root, and refuses writes to it
 * outside an approved /init turn. The text of the project key is judged first; only when that does
 * not match does judge_agents_md resolve the path and look at the file system. The overloads for a
 * root and for a ToolContext share the same templates and differ in who resolves the path.
 * guard_judged then turns the verdict into permission or a refusal text.
 */
#include "tools/agents_md_guard.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "tools/context.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

constexpr std::string_view kAgentsMdName = "AGENTS.md";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_agents_md_name(std::string_view text) {
  std::string_view trimmed = util::trim_ws(text);
  // The equal length checked here is what lets the loop index kAgentsMdName with the same i.
  if (trimmed.size() != kAgentsMdName.size()) return false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i] == '\\' ? '/' : trimmed[i];
    if (ascii_lower(c) != ascii_lower(kAgentsMdName[i])) return false;
  }
  return true;
}

bool is_below_agents_md(std::string_view key) {
  auto slash = key.find('/');
  // Only the first segment counts: "agents.md/notes.txt" matches, "docs/AGENTS.md/x" does not, and
  // "AGENTS.md/" does not because nothing follows the slash.
  return slash != std::string_view::npos && slash + 1 < key.size() && is_agents_md_name(key.substr(0, slash));
}

namespace {

// `key` is the project key of `path`; `write_path` resolves `path` for a write.
template <class WritePath>
core::SandboxResult<bool> judge_agents_md(const std::filesystem::path& root, const core::SandboxResult<std::string>& key,
                                          WritePath&& write_path) {
  if (!key) return std::unexpected(key.error());
  if (is_agents_md_name(*key)) return true;
  // Judged on the file itself: a link among the folders ("dotlink -> .")
  // may lead back to the root under another name.
  auto target = write_path();
  // The file name is compared before canonical is called, so paths with other names cost no
  // further file system access.
  if (!target || !is_agents_md_name(target->filename().native())) return false;
  std::error_code ec;
  // The parent is resolved rather than the file, which may not exist yet. For "dotlink/AGENTS.md"
  // the parent becomes the root itself. The comparison is by path text, so root must already be in
  // canonical form.
  auto folder = std::filesystem::canonical(target->parent_path(), ec);
  return !ec && folder == root;
}

// The same for a write: the file, or a path inside a folder of its name.
template <class WritePath>
core::SandboxResult<bool> judge_agents_md_write(const std::filesystem::path& root,
                                                const core::SandboxResult<std::string>& key, WritePath&& write_path) {
  // A failed key skips this test and is reported by judge_agents_md.
  if (key && is_below_agents_md(*key)) return true;
  return judge_agents_md(root, key, std::forward<WritePath>(write_path));
}

// The order decides which refusal the caller sees: sandbox error, then /init, then approval, then
// size. A path that is not AGENTS.md passes before its content is looked at, and without content
// the size is not checked.
std::expected<void, std::string> guard_judged(const core::SandboxResult<bool>& is_agents_md, bool is_init_turn,
                                              bool agents_md_approved, std::optional<std::string_view> content) {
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

}  // namespace

core::SandboxResult<bool> is_agents_md_path(const std::filesystem::path& root, std::string_view path) {
  return judge_agents_md(root, core::resolve_project_path(root, path),
                         [&] { return core::resolve_write_path(root, path); });
}

core::SandboxResult<bool> is_agents_md_path(const ToolContext& ctx, std::string_view path) {
  return judge_agents_md(ctx.project_root, ctx.project_key(path), [&] { return ctx.write_path(path); });
}

core::SandboxResult<bool> writes_agents_md(const std::filesystem::path& root, std::string_view path) {
  return judge_agents_md_write(root, core::resolve_project_path(root, path),
                               [&] { return core::resolve_write_path(root, path); });
}

std::expected<void, std::string> guard_agents_md_write(const std::filesystem::path& root, std::string_view path,
                                                       bool is_init_turn, bool agents_md_approved,
                                                       std::optional<std::string_view> content) {
  return guard_judged(writes_agents_md(root, path), is_init_turn, agents_md_approved, content);
}

std::expected<void, std::string> guard_agents_md_write(const ToolContext& ctx, std::string_view path,
                                                       std::optional<std::string_view> content) {
  return guard_judged(judge_agents_md_write(ctx.project_root, ctx.project_key(path), [&] { return ctx.write_path(path); }),
                      ctx.is_init_turn, ctx.agents_md_approved, content);
}

std::expected<void, std::string> check_agents_md_size(std::string_view content) {
  if (util::char_count(content) <= kAgentsMdMaxChars) return {};
  return std::unexpected("AGENTS.md exceeds " + std::to_string(kAgentsMdMaxChars) +
                         " characters; compress before writing");
}

}  // namespace pennorak::tools
