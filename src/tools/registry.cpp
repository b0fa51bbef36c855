#include "tools/registry.h"

#include "core/rewrite_lock.h"
#include "tools/unknown_args.h"

namespace pennorak::tools {

const ToolSpec* find_tool(const ToolRegistry& registry, std::string_view name) {
  for (const auto& spec : registry.specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

ToolResult dispatch_tool(const ToolSpec& spec, const ToolContext& ctx, nlohmann::json args) {
  if (auto unknown = unknown_argument(spec, args)) return std::unexpected(ToolError::invalid_args(std::move(*unknown)));
  const core::UseWorkPool use(ctx.work_pool.get());
  // Every wait of the call's writes for a file's write lock ends at its
  // cancel, whichever door the write goes through.
  const core::CancelLockWaits cancel_lock_waits(ctx.cancel);
  // An escaping exception would end the turn's thread, and with it the
  // whole program.
  try {
    return spec.handler(ctx, std::move(args));
  } catch (...) {
    return std::unexpected(ToolError::execution("tool " + std::string(spec.name) + " panicked"));
  }
}

ToolResult dispatch_tool(nlohmann::json args, const ToolRegistry& registry, const ToolContext& ctx,
                         std::string_view name) {
  const ToolSpec* spec = find_tool(registry, name);
  if (!spec) return std::unexpected(ToolError::unknown_tool(std::string(name)));
  return dispatch_tool(*spec, ctx, std::move(args));
}

}  // namespace pennorak::tools
