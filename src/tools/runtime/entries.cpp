#include "tools/entries.h"

#include "tools/runtime/skill.h"

namespace pennorak::tools {

std::vector<ToolSpec> runtime_entries() { return {skill_read_spec(), skill_run_spec()}; }

}  // namespace pennorak::tools
