#include "tools/entries.h"

#include "tools/ooxml/comment.h"
#include "tools/ooxml/mod.h"
#include "tools/ooxml/redline.h"

namespace pennorak::tools {

std::vector<ToolSpec> ooxml_entries() {
  return {ooxml_unpack_spec(), ooxml_pack_spec(), docx_comment_spec(), docx_accept_changes_spec()};
}

}  // namespace pennorak::tools

// What the program asks of this folder's module (shell/tools_loader).
extern "C" void pennorak_tools_ooxml_entries(std::vector<pennorak::tools::ToolSpec>* out) {
  *out = pennorak::tools::ooxml_entries();
}
