#pragma once
// Workbook (.xlsx) and slide (.pptx) packages as Markdown: one table per
// sheet from the cached cell values; one section per slide with its title,
// text frames, tables and speaker notes.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace pennorak::tools::office_md {

TextResult<std::string> xlsx_to_markdown(const std::filesystem::path& path);
TextResult<std::string> pptx_to_markdown(const std::filesystem::path& path);

}  // namespace pennorak::tools::office_md
