#pragma once
// The catalogue as the program holds it without the tools' code: every
// entry's texts, schema and flags in catalogue order, and the folder whose
// module holds its code. Generated at build time by pennorak-tool-table
// from the catalogue itself (generated/tool_table.cpp).
#include <cstddef>
#include <string_view>

#include "tools/tool_spec.h"

namespace pennorak::shell {

struct ToolTableRow {
  std::string_view name;
  std::string_view folder;  // "house" and "fs" are linked into the program
  std::string_view label;
  std::string_view description;
  std::string_view parameters;  // JSON text
  std::string_view turn_description_vision;
  std::string_view turn_description_text;
  std::string_view absent_args;  // JSON text
  tools::ToolFlags flags;
  bool has_plan = false;
  bool has_changed_paths = false;
};

extern const ToolTableRow kToolTable[];
extern const std::size_t kToolTableSize;

}  // namespace pennorak::shell
