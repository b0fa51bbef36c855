#pragma once
// A Word package (.docx) as Markdown: headings from the paragraph styles,
// numbered and bulleted lists, tables, external links, footnotes, endnotes
// and image descriptions; then page headers and footers and the comments
// with the text they are anchored to.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace pennorak::tools::office_md {

TextResult<std::string> docx_to_markdown(const std::filesystem::path& path);

}  // namespace pennorak::tools::office_md
