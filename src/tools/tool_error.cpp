/*
 * Gives tool failures their display text and JSON form, and wraps the core file operations so that
 * their errors arrive as ToolError. The wrappers for opening, creating, committing and making
 * folders all pass a SandboxError through write_failure, which keeps the split between system
 * errors and refusals the same in each. An output is prepared with pending_output, written by the
 * tool and finished with commit_output.
 */
#include "tools/tool_error.h"

#include <system_error>

namespace pennorak::tools {
namespace {

// Merges several lambdas into one callable for std::visit. The visit in text() must cover each
// alternative, so adding one to the variant stops compilation until it has a lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string ToolError::text() const {
  return std::visit(Overloaded{
                        [](const UnknownTool& e) { return "unknown tool: " + e.name; },
                        [](const InvalidArgs& e) { return "invalid args: " + e.text; },
                        [](const SandboxFailure& e) { return "sandbox error: " + e.error.text(); },
                        [](const Execution& e) { return "execution error: " + e.text; },
                        [](const Structured&) { return std::string("structured tool error"); },
                    },
                    v);
}

nlohmann::json structured_tool_error(const ToolError& e) {
  // Taken before text() is used, because text() reduces a Structured error to a fixed phrase and
  // would lose its payload.
  if (const auto* s = std::get_if<Structured>(&e.v)) return s->value;
  return nlohmann::json{{"error", e.text()}};
}

// An empty string is accepted; a missing key, a non-string value or arguments that are no object
// all give the same error. For key path the model sees "invalid args: path required".
std::expected<std::string, ToolError> required_str_arg(const nlohmann::json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(ToolError::invalid_args(std::string(key) + " required"));
}

ToolError write_failure(const core::SandboxError& e) {
  if (e.kind == core::SandboxErrorKind::Io) return ToolError::execution(e.io_message);
  return ToolError::sandbox(e);
}

std::expected<core::FileHandle, ToolError> open_input(const std::filesystem::path& root,
                                                      const std::filesystem::path& path, int flags,
                                                      std::uint64_t limit) {
  auto opened = core::open_beneath(root, path, flags);
  if (!opened) return std::unexpected(write_failure(opened.error()));
  // Folders opened with O_DIRECTORY have no meaningful byte size, so the limit applies to other
  // opens only.
  if ((flags & O_DIRECTORY) == 0)
    if (auto size = core::checked_file_size(opened->get(), limit); !size)
      return std::unexpected(ToolError::execution(size.error()));
  return std::move(*opened);
}

std::expected<core::PendingFile, ToolError> pending_output(const std::filesystem::path& root,
                                                           const std::filesystem::path& target) {
  auto pending = core::PendingFile::create(root, target);
  if (!pending) return std::unexpected(write_failure(pending.error()));
  return std::move(*pending);
}

std::expected<void, ToolError> commit_output(core::PendingFile& pending) {
  auto done = pending.commit();
  if (!done) return std::unexpected(write_failure(done.error()));
  return {};
}

std::expected<void, ToolError> ensure_parent_dir(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return {};
  auto made = core::create_project_dirs(root, parent);
  if (!made) return std::unexpected(write_failure(made.error()));
  return {};
}

}  // namespace pennorak::tools
