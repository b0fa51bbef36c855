#pragma once
// Word comments and replies in an unpacked document folder, and the
// registry entry of the tool that adds them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_spec.h"
#include "util/cancel.h"
#include "util/result.h"

namespace pennorak::tools {

// The author of a comment when the call names none; also the schema default.
inline constexpr std::string_view kDefaultCommentAuthor = "Pennorak";

ToolSpec docx_comment_spec();

namespace ooxml {

// The id times 0x9E3779B9 modulo 2^32 as eight upper-case hex digits.
std::string comment_para_id(std::uint32_t id);
// The first character of every whitespace-separated word, case kept.
std::string comment_initials(std::string_view author);

struct CommentRequest {
  std::uint32_t id = 0;
  std::string text;
  std::string author = std::string(kDefaultCommentAuthor);
  std::optional<std::uint32_t> parent;  // a reply to this comment
  std::uint64_t paragraph_index = 0;
  std::optional<std::string> text_hint;
};

// Adds the comment to the folder's parts and anchors it on the paragraph.
// Nothing is written unless every part could be built; a failed write puts
// every touched part back. The write locks of the parts it may write are
// held from before the reading to the last write; `cancel` ends the wait
// for them.
TextResult<void> add_docx_comment(const std::filesystem::path& folder, const CommentRequest& request,
                                  const util::CancelFlag& cancel = {});

}  // namespace ooxml
}  // namespace pennorak::tools
