#pragma once
// Registry entries of this module's tools.
#include <string_view>

#include "tools/tool_spec.h"

namespace pennorak::tools {

// The author of a comment when the call names none; also the schema default.
inline constexpr std::string_view kDefaultCommentAuthor = "Pennorak";

ToolSpec docx_comment_spec();

}  // namespace pennorak::tools
