#pragma once
// Which project files or folders a successful tool call created or changed,
// read from its arguments and result by a fixed per-tool table; the file
// system is never consulted.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pennorak::tools {

// Appends value[key] when it is a non-blank string: trimmed, with
// backslashes turned into slashes. Anything else adds nothing.
void push_changed_path(std::vector<std::string>& list, const nlohmann::json& value, std::string_view key);

// Sorted, without duplicates and without paths in the project's cache folder.
std::vector<std::string> changed_paths_for_tool(std::string_view name, const nlohmann::json& args,
                                                const nlohmann::json& result);

}  // namespace pennorak::tools
