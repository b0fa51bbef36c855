#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec skill_read_spec();
ToolSpec skill_run_spec();

// Deletes the session's skill_run scratch folder; the turn engine calls it
// when a turn is cancelled. Failures are ignored.
void remove_skill_run_scratch(const ToolContext& ctx);

}  // namespace pennorak::tools
