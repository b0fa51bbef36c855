/*
 * Maps a run element's exact qualified name to its plain text, keeping an empty text distinct from
 * no match.
 */
#include "tools/data/docx_run_text.h"

namespace pennorak::tools::data {

std::optional<std::string_view> run_element_text(std::string_view name) {
  if (name == "w:tab") return "\t";
  if (name == "w:br" || name == "w:cr") return "\n";
  if (name == "w:noBreakHyphen") return "\u2011";
  if (name == "w:softHyphen") return "";
  return std::nullopt;
}

}  // namespace pennorak::tools::data
