#include "tools/ooxml/mod.h"

namespace pennorak::tools {

ToolSpec ooxml_unpack_spec() { return {nlohmann::json::object(), "ooxml_unpack", "", handler_not_built}; }
ToolSpec ooxml_pack_spec() { return {nlohmann::json::object(), "ooxml_pack", "", handler_not_built}; }

}  // namespace pennorak::tools
