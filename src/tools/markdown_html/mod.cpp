/*
 * Turns the arguments of a Markdown-to-HTML call into the paths to lock, and describes that tool
 * and two template tools to the registry. The three spec functions return plain data; the
 * conversion entry also carries a plan rule, which is handed the call's arguments through a
 * Planner. That rule adds the source as a read, then the output file and its neighbouring assets
 * folder as writes, and the first step that fails ends the plan with its error. The two template
 * entries set no plan rule, as neither declares an argument that is a project path.
 */
#include "tools/markdown_html/mod.h"

#include "tools/changed_paths.h"

#include "tools/io_plan.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

// Adds three paths in a fixed order: source, output file, assets folder. The source comes first,
// so a call that lacks both arguments is told about path before out_path.
PlanStep plan_markdown_to_html(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  const std::string* out_path = p.str("out_path");
  // str gives null for a missing out_path and also for one that is not a string, so a number here
  // gets the same "required" answer.
  if (!out_path) return std::unexpected(ToolError::invalid_args("out_path required"));
  auto output = refuse_skill_run_output(*out_path);
  if (!output) return std::unexpected(ToolError::invalid_args(output.error()));
  // The lock goes on the path that refuse_skill_run_output returned, not on the raw argument,
  // since out_path may name a directory while the file to write lies inside it.
  PNK_TRY_VOID(p.push(*output, IoAccess::Write));
  std::string_view name = final_component(*output);
  std::string assets = "assets";
  // A name shorter than the whole path means a separator stands before it, and sep is its index.
  // For "docs/out/index.html" that is 19 - 10 - 1 = 8, which gives "docs/out/assets"; a bare
  // "index.html" keeps plain "assets".
  if (name.size() < output->size()) {
    std::size_t sep = output->size() - name.size() - 1;
    assets = sep == 0 ? "/assets" : output->substr(0, sep) + "/assets";
  }
  return p.push(assets, IoAccess::WriteTree);
}

}  // namespace

ToolSpec markdown_to_html_spec() {
  return {.name = "markdown_to_html",
          .label = "Markdown 转 HTML",
          .description = "Convert a Markdown (.md) file in the project sandbox to static HTML (slide / report / resume). "
          "Prerequisite: skill_read markdown once per conversation; new documents should call markdown_list_templates "
          "and markdown_read_template first. Prefer bundled offline assets (./assets/...); external links in body are "
          "allowed. Output MUST be under project root, NOT .cache/skill-run/.",
          .parameters = nlohmann::json::parse(R"json({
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
          .handler = handler_not_built,
          .plan = plan_markdown_to_html,
          .changed_paths = changed_written_paths_or_path};
}

ToolSpec markdown_list_templates_spec() {
  return {.name = "markdown_list_templates",
          .label = "列出 Markdown 模板",
          .description = "List built-in Markdown HTML templates for slide / report / resume profiles.",
          .parameters = nlohmann::json::parse(R"json({"type": "object", "properties": {}})json"),
          .handler = handler_not_built};
}

ToolSpec markdown_read_template_spec() {
  return {.name = "markdown_read_template",
          .label = "读取 Markdown 模板",
          .description = "Read example Markdown (with frontmatter) for a built-in template id.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {"template": {"type": "string", "description": "Template id, e.g. report/github-light"}},
            "required": ["template"]
          })json"),
          .handler = handler_not_built};
}

}  // namespace pennorak::tools
