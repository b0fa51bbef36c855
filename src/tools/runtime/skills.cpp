/*
 * Keeps the fixed table of built-in skills and answers from it what the system prompt lists, which
 * document a loosely written request means and where its text is. resolve_skill_alias turns a
 * request into a skill and document pair without checking that the pair exists; find_skill_doc is
 * where unknown names are refused. Errors are finished texts that name the valid choices.
 */
#include "tools/runtime/skills.h"

#include <fmt/format.h>

#include "tools/runtime/assets.h"

namespace pennorak::tools::runtime {

// Built on first use and never changed, so the returned span and the views in it stay valid until
// exit. File names double as keys: find_skill_doc joins them into paths such as
// skills/docx/math.md, so a new entry needs a text under the matching path.
std::span<const SkillEntry> skill_catalog() {
  static const std::vector<SkillEntry> catalog = {
      {"docx", "Word 文档创建、读取、编辑、修订、批注与表格", {"SKILL.md", "editing.md", "math.md"}},
      {"pdf", "PDF 智能读取（pdf_read）、页面操作、表格提取与表单处理", {"SKILL.md", "reference.md", "forms.md"}},
      {"pptx", "PPT 创建、读取、模板编辑与幻灯片操作", {"SKILL.md", "pptxgenjs.md", "editing.md"}},
      {"xlsx", "Excel 分析、公式模型、样式化表格生成与校验", {"SKILL.md"}},
      {"html-report", "静态 HTML 网页报告（表格、文字、CSS）生成规范与落盘约定", {"SKILL.md"}},
      {"markdown", "Markdown 转 HTML（slide/report/resume 模板、frontmatter、离线资源）", {"SKILL.md"}},
      {"clarify", "文档创作前的需求澄清流程，帮助明确内容、结构与排版风格", {"SKILL.md"}},
      {"runtime", "skill_run 嵌入式 JS 运行时 API、polyfill 与限制（编写脚本前必读）", {"SKILL.md"}},
      {"profile", "项目 AGENTS.md 配置：/init 澄清流程与写入规范", {"SKILL.md"}},
  };
  return catalog;
}

std::string skills_prompt_section() {
  std::string out = "可用 Document Skills（处理复杂文档前先 skill_read 获取全文）：\n";
  for (const auto& s : skill_catalog()) out += fmt::format("- **{}**: {}\n", s.name, s.description);
  return out;
}

std::expected<std::pair<std::string, std::string>, std::string> resolve_skill_alias(std::string_view skill,
                                                                                    const std::string* doc) {
  // An explicit document skips the short names below: skill math with doc math.md stays as given,
  // and find_skill_doc then rejects math as an unknown skill.
  if (doc) return std::pair{std::string(skill), *doc};
  if (skill.ends_with(".md")) {
    std::vector<std::string_view> holders;
    for (const auto& s : skill_catalog())
      for (auto d : s.documents)
        if (d == skill) holders.push_back(s.name);
    if (holders.empty())
      return std::unexpected(fmt::format("未找到文档 '{}'。请使用 {{\"skill\":\"docx\",\"doc\":\"{}\"}} 形式", skill, skill));
    // editing.md is listed by docx and pptx, so it is refused with both names, while math.md has
    // one holder and resolves to docx.
    if (holders.size() > 1)
      return std::unexpected(
          fmt::format("文档 '{}' 同时属于 skill: {}。请显式指定 skill 参数", skill, fmt::join(holders, ", ")));
    return std::pair{std::string(holders.front()), std::string(skill)};
  }
  // Short names bypass the ambiguity check above: editing means the docx guide although pptx lists
  // an editing.md too.
  static constexpr std::pair<std::string_view, std::pair<std::string_view, std::string_view>> kShort[] = {
      {"math", {"docx", "math.md"}},         {"forms", {"pdf", "forms.md"}},
      {"editing", {"docx", "editing.md"}},   {"pptxgenjs", {"pptx", "pptxgenjs.md"}},
      {"reference", {"pdf", "reference.md"}},
  };
  for (const auto& [name, target] : kShort)
    if (skill == name) return std::pair{std::string(target.first), std::string(target.second)};
  return std::pair{std::string(skill), std::string("SKILL.md")};
}

std::expected<std::string_view, std::string> find_skill_doc(std::string_view skill, std::string_view doc) {
  for (const auto& s : skill_catalog()) {
    if (s.name != skill) continue;
    for (auto d : s.documents) {
      if (d != doc) continue;
      if (auto text = script_runtime_text(fmt::format("skills/{}/{}", s.name, d))) return *text;
    }
    return std::unexpected(fmt::format("skill '{}' 无文档 '{}'，可用: {}", skill, doc, fmt::join(s.documents, ", ")));
  }
  std::vector<std::string_view> names;
  for (const auto& s : skill_catalog()) names.push_back(s.name);
  return std::unexpected(fmt::format("未知 skill '{}'，可用: {}", skill, fmt::join(names, ", ")));
}

}  // namespace pennorak::tools::runtime
