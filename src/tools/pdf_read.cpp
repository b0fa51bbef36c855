#include "tools/pdf_read.h"

namespace pennorak::tools {

nlohmann::json pdf_read_parameters() { return nlohmann::json::object(); }

ToolResult pdf_read_sync_stub(const ToolContext&, nlohmann::json) {
  return std::unexpected(ToolError::not_implemented());
}

}  // namespace pennorak::tools
