/*
 * Builds five file-tool entries, each from an empty JSON object, the tool's name, an empty string
 * and handler_not_built as the function to run.
 */
#include "tools/fs.h"

namespace pennorak::tools {

ToolSpec fs_list_spec() { return {nlohmann::json::object(), "fs_list", "", handler_not_built}; }
ToolSpec fs_read_spec() { return {nlohmann::json::object(), "fs_read", "", handler_not_built}; }
ToolSpec fs_write_spec() { return {nlohmann::json::object(), "fs_write", "", handler_not_built}; }
ToolSpec fs_patch_spec() { return {nlohmann::json::object(), "fs_patch", "", handler_not_built}; }
ToolSpec fs_search_spec() { return {nlohmann::json::object(), "fs_search", "", handler_not_built}; }

}  // namespace pennorak::tools
