#include "tools/entries.h"

#include "tools/runtime/skill.h"

namespace pennorak::tools {

std::vector<ToolSpec> runtime_entries() { return {skill_read_spec(), skill_run_spec()}; }

}  // namespace pennorak::tools

// What the program asks of this folder's module (shell/tools_loader).
extern "C" void pennorak_tools_runtime_entries(std::vector<pennorak::tools::ToolSpec>* out) {
  *out = pennorak::tools::runtime_entries();
}
