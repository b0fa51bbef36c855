#include "tools/markdown_html/mod.h"

namespace pennorak::tools {

ToolSpec markdown_to_html_spec() {
  return {nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string", "description": "Project-relative .md source file"},
              "out_path": {
                "type": "string",
                "description": "Output .html file or directory (directory writes index.html + assets/)"
              },
              "profile": {"type": "string", "enum": ["slide", "report", "resume"]},
              "template": {"type": "string", "description": "Template id, e.g. slide/default, report/github-light"},
              "options": {
                "type": "object",
                "properties": {
                  "toc": {"type": "boolean", "default": true},
                  "math": {"type": "boolean", "default": true},
                  "highlight": {"type": "boolean", "default": true},
                  "mermaid": {"type": "boolean", "default": true},
                  "lang": {"type": "string", "default": "zh-CN"}
                }
              }
            },
            "required": ["path", "out_path", "profile"]
          })json"),
          "markdown_to_html",
          "Convert a Markdown (.md) file in the project sandbox to static HTML (slide / report / resume). "
          "Prerequisite: skill_read markdown once per conversation; new documents should call markdown_list_templates "
          "and markdown_read_template first. Prefer bundled offline assets (./assets/...); external links in body are "
          "allowed. Output MUST be under project root, NOT .cache/skill-run/.",
          handler_not_built};
}

ToolSpec markdown_list_templates_spec() {
  return {nlohmann::json::parse(R"json({"type": "object", "properties": {}})json"), "markdown_list_templates",
          "List built-in Markdown HTML templates for slide / report / resume profiles.", handler_not_built};
}

ToolSpec markdown_read_template_spec() {
  return {nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {"template": {"type": "string", "description": "Template id, e.g. report/github-light"}},
            "required": ["template"]
          })json"),
          "markdown_read_template", "Read example Markdown (with frontmatter) for a built-in template id.",
          handler_not_built};
}

}  // namespace pennorak::tools
