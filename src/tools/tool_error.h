#pragma once
// The one failure type of tool handlers and the dispatcher, its display
// texts and the JSON the model sees for a failed call, plus the small
// argument and folder helpers many tools share.
#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/file_read.h"
#include "core/sandbox.h"

namespace pennorak::tools {

struct UnknownTool {
  std::string name;
};
struct InvalidArgs {
  std::string text;
};
struct SandboxFailure {
  core::SandboxError error;
};
struct Execution {
  std::string text;
};
struct Structured {
  nlohmann::json value;
};

struct ToolError {
  std::variant<UnknownTool, InvalidArgs, SandboxFailure, Execution, Structured> v;

  static ToolError unknown_tool(std::string name) { return {UnknownTool{std::move(name)}}; }
  static ToolError invalid_args(std::string text) { return {InvalidArgs{std::move(text)}}; }
  static ToolError sandbox(core::SandboxError e) { return {SandboxFailure{std::move(e)}}; }
  static ToolError execution(std::string text) { return {Execution{std::move(text)}}; }
  static ToolError structured(nlohmann::json value) { return {Structured{std::move(value)}}; }

  // "unknown tool: {}", "invalid args: {}", "sandbox error: {}", ...
  std::string text() const;
};

using ToolResult = std::expected<nlohmann::json, ToolError>;

// A Structured error's value itself; any other error as {"error": text}.
nlohmann::json structured_tool_error(const ToolError& e);

// The string under `key`, unchanged; otherwise InvalidArgs "{key} required".
std::expected<std::string, ToolError> required_str_arg(const nlohmann::json& args, std::string_view key);

// A failed write or open: the system's text as Execution, a refusal as
// Sandbox.
ToolError write_failure(const core::SandboxError& e);

// Opens a path that resolve_read_path gave, beneath the root, so the call
// reads what the sandbox checked whatever happens to the path meanwhile;
// failures as write_failure. A file must be regular and at most `limit`
// bytes (Execution with the limit's text), since the tools read their
// inputs whole or hand them to a library that may.
std::expected<core::FileHandle, ToolError> open_input(const std::filesystem::path& root,
                                                      const std::filesystem::path& path, int flags = O_RDONLY,
                                                      std::uint64_t limit = core::kWholeFileLimit);

// A hidden temporary beside `target` (a path from resolve_write_path) that
// the tool writes and commits; see core/atomic_write.h.
std::expected<core::PendingFile, ToolError> pending_output(const std::filesystem::path& root,
                                                           const std::filesystem::path& target);

// Commits a temporary, failures as write_failure.
std::expected<void, ToolError> commit_output(core::PendingFile& pending);

// Creates the folders above `path`, each made and opened beneath the root,
// so a folder swapped for a link meanwhile cannot lead outside; a failure
// is Execution with the OS text, or the sandbox's refusal.
std::expected<void, ToolError> ensure_parent_dir(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace pennorak::tools
