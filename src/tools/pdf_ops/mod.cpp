#include "tools/pdf_ops/mod.h"

namespace pennorak::tools {

ToolSpec pdf_merge_spec() { return {nlohmann::json::object(), "pdf_merge", "", handler_not_built}; }
ToolSpec pdf_split_spec() { return {nlohmann::json::object(), "pdf_split", "", handler_not_built}; }
ToolSpec pdf_rotate_spec() { return {nlohmann::json::object(), "pdf_rotate", "", handler_not_built}; }
ToolSpec pdf_delete_pages_spec() { return {nlohmann::json::object(), "pdf_delete_pages", "", handler_not_built}; }

}  // namespace pennorak::tools
