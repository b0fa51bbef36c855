#pragma once
// The typesetting lint of Word documents that skill_run runs on every .docx
// a script writes. Defined in style_lint.cpp; this header keeps the script
// tools free of the OOXML headers.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pennorak::tools {

// The warnings for one .docx (possibly none), or why it could not be read.
std::expected<std::vector<std::string>, std::string> lint_docx_style(const std::filesystem::path& docx);

}  // namespace pennorak::tools
