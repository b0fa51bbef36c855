// Stand-in for the Word style lint until its own module lands; remove this
// file then.
#include "tools/docx_style_lint.h"

namespace pennorak::tools {

std::expected<std::vector<std::string>, std::string> lint_docx_style(const std::filesystem::path&) {
  return std::vector<std::string>{};
}

}  // namespace pennorak::tools
