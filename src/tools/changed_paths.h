#pragma once
// Which project files or folders a successful tool call created or changed,
// read from its arguments and result by the rule of the tool's entry; the
// file system is never consulted.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/registry.h"

namespace pennorak::tools {

// Appends value[key] when it is a non-blank string: trimmed, with
// backslashes turned into slashes. Anything else adds nothing.
void push_changed_path(std::vector<std::string>& list, const nlohmann::json& value, std::string_view key);

// Sorted, without duplicates and without paths in the project's cache folder.
std::vector<std::string> changed_paths_for_tool(const ToolSpec& spec, const nlohmann::json& args,
                                                const nlohmann::json& result);
// The same by name; nothing for a name not in the registry.
std::vector<std::string> changed_paths_for_tool(const ToolRegistry& registry, std::string_view name,
                                                const nlohmann::json& args, const nlohmann::json& result);

// The rules entries pick from. Each appends to `out`.
using Json = nlohmann::json;
void changed_arg_path(const Json& args, const Json& result, std::vector<std::string>& out);
void changed_result_path(const Json& args, const Json& result, std::vector<std::string>& out);
void changed_arg_out_path(const Json& args, const Json& result, std::vector<std::string>& out);
void changed_arg_out_path_and_out_dir(const Json& args, const Json& result, std::vector<std::string>& out);
void changed_arg_out_dir(const Json& args, const Json& result, std::vector<std::string>& out);
// An explicit out_dir argument wins even when blank; else the result's.
void changed_unpack_folder(const Json& args, const Json& result, std::vector<std::string>& out);
// out_path when given as a string (even blank), else path.
void changed_accept_changes_output(const Json& args, const Json& result, std::vector<std::string>& out);
void changed_written_paths(const Json& args, const Json& result, std::vector<std::string>& out);
// The result's written_paths when it is an array, else its path.
void changed_written_paths_or_path(const Json& args, const Json& result, std::vector<std::string>& out);
// The path of every item of the result's downloaded array.
void changed_downloaded_paths(const Json& args, const Json& result, std::vector<std::string>& out);

}  // namespace pennorak::tools
