/*
 * Describes four PDF page operations as tool specs, each pairing a name and description with a
 * JSON Schema parsed from a literal. The functions share no state and do not call one another, and
 * each call parses its schema anew. A malformed literal would therefore compile and throw only
 * when its function runs. Limits on values mostly stand in description text, not as schema
 * constraints.
 */
#include "tools/pdf_ops/mod.h"

namespace pennorak::tools {

ToolSpec pdf_merge_spec() {
  return {nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "inputs": {"type": "array", "items": {"type": "string"}},
              "out_path": {"type": "string"}
            },
            "required": ["inputs", "out_path"]
          })json"),
          "pdf_merge", "Merge multiple PDFs in order into one file (qpdf)", handler_not_built};
}

// Just `path` is required, so the schema itself accepts a call with neither `ranges` nor `mode`,
// or with both, and does not tie `out_path` or `out_dir` to either.
ToolSpec pdf_split_spec() {
  return {nlohmann::json::parse(R"json({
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
          "pdf_split", "Split a PDF by page ranges or burst into single-page files", handler_not_built};
}

// To the schema `rotation` is any integer: 45 passes it, since the three angles stand only in
// prose.
ToolSpec pdf_rotate_spec() {
  return {nlohmann::json::parse(R"json({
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
          "pdf_rotate", "Rotate all or selected PDF pages by 90/180/270 degrees", handler_not_built};
}

// Unlike in the rotate schema, `pages` is required here, though an empty array still satisfies it.
ToolSpec pdf_delete_pages_spec() {
  return {nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "pages": {"type": "array", "items": {"type": "integer"}},
              "out_path": {"type": "string"}
            },
            "required": ["path", "pages", "out_path"]
          })json"),
          "pdf_delete_pages", "Delete selected pages from a PDF (1-based page numbers)", handler_not_built};
}

}  // namespace pennorak::tools
