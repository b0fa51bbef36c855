/*
 * Derives the changed paths of a tool call from its JSON arguments and result.
 * changed_paths_for_tool runs the rule stored in the tool's spec, and the rules gather raw paths
 * through push_changed_path or push_each, which both end in push_text. Cleaning is split:
 * push_text normalizes each path, and changed_paths_for_tool filters, sorts and removes duplicates
 * once the rule is done.
 */
#include "tools/changed_paths.h"

#include <algorithm>

#include "core/scratch.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

using nlohmann::json;
using Paths = std::vector<std::string>;

void push_text(Paths& list, const json& v) {
  if (!v.is_string()) return;
  auto trimmed = util::trim_ws(v.get_ref<const std::string&>());
  if (trimmed.empty()) return;
  // Copied before the slashes are changed, because trimmed is only a view into the JSON string. "
  // out\a.docx " ends up as "out/a.docx".
  std::string path(trimmed);
  std::replace(path.begin(), path.end(), '\\', '/');
  list.push_back(std::move(path));
}

// Yields null for a value that is not an object, so the rules can be run on a result of any shape.
// The pointer refers into value and is valid only while value lives unchanged.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// True for a blank string too, unlike push_text, which drops it. The rules that choose between two
// sources rely on this difference.
bool has_string(const json& value, std::string_view key) {
  const json* v = member(value, key);
  return v && v->is_string();
}

void push_each(Paths& list, const json* array) {
  if (!array || !array->is_array()) return;
  for (const auto& element : *array) push_text(list, element);
}

}  // namespace

void push_changed_path(Paths& list, const json& value, std::string_view key) {
  if (const json* v = member(value, key)) push_text(list, *v);
}

// The rules share one signature so that a spec can hold any of them; the unnamed parameter is the
// side a rule ignores.
void changed_arg_path(const json& args, const json&, Paths& out) { push_changed_path(out, args, "path"); }

void changed_result_path(const json&, const json& result, Paths& out) { push_changed_path(out, result, "path"); }

void changed_arg_out_path(const json& args, const json&, Paths& out) { push_changed_path(out, args, "out_path"); }

void changed_arg_out_path_and_out_dir(const json& args, const json&, Paths& out) {
  push_changed_path(out, args, "out_path");
  push_changed_path(out, args, "out_dir");
}

void changed_arg_out_dir(const json& args, const json&, Paths& out) { push_changed_path(out, args, "out_dir"); }

void changed_unpack_folder(const json& args, const json& result, Paths& out) {
  push_changed_path(out, has_string(args, "out_dir") ? args : result, "out_dir");
}

void changed_accept_changes_output(const json& args, const json&, Paths& out) {
  // A blank out_path must not fall back to the input it did not overwrite.
  push_changed_path(out, args, has_string(args, "out_path") ? "out_path" : "path");
}

void changed_written_paths(const json&, const json& result, Paths& out) {
  push_each(out, member(result, "written_paths"));
}

void changed_written_paths_or_path(const json&, const json& result, Paths& out) {
  const json* written = member(result, "written_paths");
  // An empty array still counts as an answer: nothing is added and path is not consulted.
  if (written && written->is_array()) {
    push_each(out, written);
  } else {
    push_changed_path(out, result, "path");
  }
}

void changed_downloaded_paths(const json&, const json& result, Paths& out) {
  if (const json* downloaded = member(result, "downloaded"); downloaded && downloaded->is_array()) {
    for (const auto& item : *downloaded) push_changed_path(out, item, "path");
  }
}

Paths changed_paths_for_tool(const ToolSpec& spec, const json& args, const json& result) {
  Paths paths;
  if (spec.changed_paths) spec.changed_paths(args, result, paths);
  std::erase_if(paths, [](const std::string& p) { return core::is_cache_path(p); });
  // std::unique removes only neighbouring duplicates, so the sort has to come first: b, a, b
  // becomes a, b, b and then a, b.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Paths changed_paths_for_tool(const ToolRegistry& registry, std::string_view name, const json& args,
                             const json& result) {
  const ToolSpec* spec = find_tool(registry, name);
  return spec ? changed_paths_for_tool(*spec, args, result) : Paths{};
}

}  // namespace pennorak::tools
