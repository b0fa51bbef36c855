#include "tools/changed_paths.h"

#include <algorithm>
#include <array>

#include "core/scratch.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

using nlohmann::json;

enum class Rule {
  ArgPath,
  ResultPath,
  ArgOutPath,
  ArgOutPathThenOutDir,
  ArgOutDir,
  UnpackFolder,
  AcceptChangesOutput,
  ResultWrittenPaths,
  WrittenPathsOrPath,
  DownloadedPaths,
};

struct ToolRule {
  std::string_view tool;
  Rule rule;
};

constexpr std::array<ToolRule, 19> kRules{{
    {"fs_write", Rule::ArgPath},
    {"fs_patch", Rule::ArgPath},
    {"excel_write", Rule::ArgPath},
    {"office_convert", Rule::ResultPath},
    {"ooxml_pack", Rule::ArgOutPath},
    {"data_query", Rule::ArgOutPath},
    {"excel_normalize", Rule::ArgOutPath},
    {"html_to_pdf", Rule::ArgOutPath},
    {"typst_to_pdf", Rule::ArgOutPath},
    {"pdf_merge", Rule::ArgOutPathThenOutDir},
    {"pdf_split", Rule::ArgOutPathThenOutDir},
    {"pdf_rotate", Rule::ArgOutPathThenOutDir},
    {"pdf_delete_pages", Rule::ArgOutPathThenOutDir},
    {"ooxml_unpack", Rule::UnpackFolder},
    {"docx_extract_table", Rule::ArgOutDir},
    {"docx_accept_changes", Rule::AcceptChangesOutput},
    {"skill_run", Rule::ResultWrittenPaths},
    {"markdown_to_html", Rule::WrittenPathsOrPath},
    {"image_download", Rule::DownloadedPaths},
}};

void push_text(std::vector<std::string>& list, const json& v) {
  if (!v.is_string()) return;
  auto trimmed = util::trim_ws(v.get_ref<const std::string&>());
  if (trimmed.empty()) return;
  std::string path(trimmed);
  std::replace(path.begin(), path.end(), '\\', '/');
  list.push_back(std::move(path));
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool has_string(const json& value, std::string_view key) {
  const json* v = member(value, key);
  return v && v->is_string();
}

void push_each(std::vector<std::string>& list, const json* array) {
  if (!array || !array->is_array()) return;
  for (const auto& element : *array) push_text(list, element);
}

void collect(Rule rule, const json& args, const json& result, std::vector<std::string>& out) {
  switch (rule) {
    case Rule::ArgPath:
      push_changed_path(out, args, "path");
      break;
    case Rule::ResultPath:
      push_changed_path(out, result, "path");
      break;
    case Rule::ArgOutPath:
      push_changed_path(out, args, "out_path");
      break;
    case Rule::ArgOutPathThenOutDir:
      push_changed_path(out, args, "out_path");
      push_changed_path(out, args, "out_dir");
      break;
    case Rule::ArgOutDir:
      push_changed_path(out, args, "out_dir");
      break;
    case Rule::UnpackFolder:
      // An explicit folder argument wins even when blank; the derived one is in the result.
      push_changed_path(out, has_string(args, "out_dir") ? args : result, "out_dir");
      break;
    case Rule::AcceptChangesOutput:
      // A blank out_path must not fall back to the input it did not overwrite.
      if (has_string(args, "out_path")) {
        push_changed_path(out, args, "out_path");
      } else {
        push_changed_path(out, args, "path");
      }
      break;
    case Rule::ResultWrittenPaths:
      push_each(out, member(result, "written_paths"));
      break;
    case Rule::WrittenPathsOrPath: {
      const json* written = member(result, "written_paths");
      if (written && written->is_array()) {
        push_each(out, written);
      } else {
        push_changed_path(out, result, "path");
      }
      break;
    }
    case Rule::DownloadedPaths:
      if (const json* downloaded = member(result, "downloaded"); downloaded && downloaded->is_array()) {
        for (const auto& item : *downloaded) push_changed_path(out, item, "path");
      }
      break;
  }
}

}  // namespace

void push_changed_path(std::vector<std::string>& list, const json& value, std::string_view key) {
  if (const json* v = member(value, key)) push_text(list, *v);
}

std::vector<std::string> changed_paths_for_tool(std::string_view name, const json& args, const json& result) {
  std::vector<std::string> paths;
  for (const auto& entry : kRules) {
    if (entry.tool == name) collect(entry.rule, args, result, paths);
  }
  std::erase_if(paths, [](const std::string& p) { return core::is_cache_path(p); });
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace pennorak::tools
