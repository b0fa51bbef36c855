#pragma once
// The tool entries of each subsystem folder, defined by its entries.cpp; the
// catalogue (catalog.cpp) puts them in the order the model sees them.
#include <string_view>
#include <vector>

#include "tools/tool_spec.h"

namespace pennorak::tools {

std::vector<ToolSpec> fs_entries();
std::vector<ToolSpec> web_entries();
std::vector<ToolSpec> ooxml_entries();
std::vector<ToolSpec> office_entries();
std::vector<ToolSpec> data_entries();
std::vector<ToolSpec> pdf_entries();
std::vector<ToolSpec> export_entries();
std::vector<ToolSpec> runtime_entries();

// Every folder by its name (the module of a folder other than fs is
// pennorak-tools-NAME.so); clarify_ask, the house's own tool, is in none.
struct ToolFolder {
  std::string_view name;
  std::vector<ToolSpec> (*entries)();
};
inline constexpr ToolFolder kToolFolders[] = {
    {"fs", fs_entries},     {"web", web_entries}, {"ooxml", ooxml_entries},   {"office", office_entries},
    {"data", data_entries}, {"pdf", pdf_entries}, {"export", export_entries}, {"runtime", runtime_entries},
};

}  // namespace pennorak::tools
