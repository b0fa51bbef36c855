#pragma once
// The tool entries of each subsystem folder, defined by its entries.cpp; the
// catalogue (catalog.cpp) puts them in the order the model sees them.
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

}  // namespace pennorak::tools
