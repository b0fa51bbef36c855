/*
 * Builds the specs of four page tools, each joining a JSON schema for the arguments to the handler
 * that does the work and to a plan of which path arguments are read and which written. Merge and
 * split have plans of their own, since one reads an array of files and the other picks its output
 * by mode; rotate and delete share a common plan. Arguments are looked up by name, so one renamed
 * in a schema must be renamed in its plan and handler too.
 */
#include "tools/pdf/pdf_ops/mod.h"

#include "tools/changed_paths.h"

#include "tools/io_plan.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

PlanStep plan_pdf_merge(Planner& p) {
  PNK_TRY_VOID(p.path_array_reads("inputs"));
  return p.required("out_path", IoAccess::Write);
}

// Without a mode, or with one other than burst, the output is the single file out_path. A burst
// writes files whose names are not among the arguments, so out_dir is claimed as a whole tree.
PlanStep plan_pdf_split(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  const std::string* mode = p.str("mode");
  if (mode && *mode == "burst") return p.optional("out_dir", IoAccess::WriteTree);
  return p.optional("out_path", IoAccess::Write);
}

}  // namespace

// The schema lets an empty inputs array through; the handler turns it down.
ToolSpec pdf_merge_spec() {
  return {.name = "pdf_merge",
          .label = "合并 PDF",
          .description = "Merge multiple PDFs in order into one file (qpdf)",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "inputs": {"type": "array", "items": {"type": "string"}},
              "out_path": {"type": "string"}
            },
            "required": ["inputs", "out_path"]
          })json"),
          .handler = pdf_ops::pdf_merge,
          .plan = plan_pdf_merge,
          .changed_paths = changed_arg_out_path_and_out_dir};
}

// Only path is required, because the output argument that counts depends on mode.
ToolSpec pdf_split_spec() {
  return {.name = "pdf_split",
          .label = "拆分 PDF",
          .description = "Split a PDF by page ranges or burst into single-page files",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "ranges": {"type": "string", "description": "e.g. \"1-3,5\" (1-based)"},
              "mode": {"type": "string", "enum": ["burst"]},
              "out_path": {"type": "string"},
              "out_dir": {"type": "string"}
            },
            "required": ["path"]
          })json"),
          .handler = pdf_ops::pdf_split,
          .plan = plan_pdf_split,
          .changed_paths = changed_arg_out_path_and_out_dir};
}

// Leaving out pages rotates every page; leaving out mode sets the angle outright instead of adding
// it to the page's present rotation.
ToolSpec pdf_rotate_spec() {
  return {.name = "pdf_rotate",
          .label = "旋转 PDF",
          .description = "Rotate all or selected PDF pages by 90/180/270 degrees",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "rotation": {"type": "integer", "description": "90, 180, or 270"},
              "pages": {"type": "array", "items": {"type": "integer"}},
              "mode": {"type": "string", "enum": ["absolute", "relative"]},
              "out_path": {"type": "string"}
            },
            "required": ["path", "rotation", "out_path"]
          })json"),
          .handler = pdf_ops::pdf_rotate,
          .plan = plan_read_path_write_out,
          .changed_paths = changed_arg_out_path_and_out_dir};
}

// Unlike for rotation, pages is required: there is no default selection.
ToolSpec pdf_delete_pages_spec() {
  return {.name = "pdf_delete_pages",
          .label = "删除 PDF 页面",
          .description = "Delete selected pages from a PDF (1-based page numbers)",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "pages": {"type": "array", "items": {"type": "integer"}},
              "out_path": {"type": "string"}
            },
            "required": ["path", "pages", "out_path"]
          })json"),
          .handler = pdf_ops::pdf_delete_pages,
          .plan = plan_read_path_write_out,
          .changed_paths = changed_arg_out_path_and_out_dir};
}

}  // namespace pennorak::tools
