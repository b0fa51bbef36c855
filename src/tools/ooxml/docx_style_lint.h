#pragma once
// The typesetting lint of Word documents that skill_run runs on every .docx
// a script writes. Its rules and warning texts belong to the Word review
// work; until that lands, the runtime library carries a stand-in that finds
// nothing (src/tools/runtime/docx_style_lint_stub.cpp).
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pennorak::tools {

// The warnings for one .docx (possibly none), or why it could not be read.
std::expected<std::vector<std::string>, std::string> lint_docx_style(const std::filesystem::path& docx);

}  // namespace pennorak::tools
