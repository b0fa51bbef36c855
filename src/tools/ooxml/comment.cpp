#include "tools/ooxml/comment.h"

#include "tools/io_plan.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

PlanStep plan_docx_comment(Planner& p) { return p.required("dir", IoAccess::WriteTree); }

}  // namespace

using nlohmann::json;

ToolSpec docx_comment_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"dir", {{"type", "string"}}},
           {"id", {{"type", "integer"}}},
           {"text", {{"type", "string"}}},
           {"author", {{"type", "string"}, {"default", kDefaultCommentAuthor}}},
           {"parent", {{"type", "integer"}}},
           {"paragraph_index",
            {{"type", "integer"},
             {"description", "0-based index of the top-level <w:p> in word/document.xml to anchor the comment to."}}},
           {"text_hint",
            {{"type", "string"},
             {"description", "Optional substring that the target paragraph must contain; mismatch is an error."}}},
       }},
      {"required", json::array({"dir", "id", "text", "paragraph_index"})},
  };
  return {.name = "docx_comment",
          .label = "添加批注",
          .description = "Add a comment (or reply) to an unpacked docx directory and wire it into the document so Word renders it. "
          "dir MUST be the out_dir from ooxml_unpack. The comment is anchored to the paragraph at `paragraph_index` "
          "(0-based, counting only top-level <w:p> elements under <w:body> in word/document.xml). Optionally pass "
          "`text_hint` to assert that paragraph contains the given substring (guards against miscounting); a "
          "mismatch is an error. The tool itself inserts commentRangeStart/End + commentReference anchors, writes "
          "comments.xml (and commentsExtended/people.xml as needed), so callers must NOT add range markup manually.",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_docx_comment};
}

}  // namespace pennorak::tools
