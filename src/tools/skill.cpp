#include "tools/skill.h"

namespace pennorak::tools {

ToolSpec skill_read_spec() { return {nlohmann::json::object(), "skill_read", "", handler_not_built}; }
ToolSpec skill_run_spec() { return {nlohmann::json::object(), "skill_run", "", handler_not_built}; }

}  // namespace pennorak::tools
