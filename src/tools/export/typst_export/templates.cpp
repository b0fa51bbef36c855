/*
 * Serves the built-in Typst templates from embedded text, both to the model's tools and to the
 * compiler. A fixed catalogue maps each id to a file; the list tool reports the catalogue, and the
 * read tool goes from id to entry to embedded source. A separate list decides which files are
 * mounted for documents to import, so a file can be readable without being importable, or the
 * reverse. All tables are static, so the views and pointers handed out stay valid while the
 * program runs.
 */
#include "tools/export/typst_export/templates.h"

#include <array>
#include <string>

#include "tools/export/typst_export/assets.h"

namespace pennorak::tools {

namespace {

// Ids must be unique, since lookup returns the first match. Each file must also appear in
// kTemplateFiles, or reading its template fails with "template source missing".
constexpr std::array<TypstTemplate, 9> kCatalogue{{
    {"syntax/typst-guide", "syntax", "zh", "Typst 语法手册", "通用 Typst 0.13 语法参考；调用 Typst 能力前必读",
     "syntax/typst-guide.md"},
    {"report/report-zh", "report", "zh", "中文技术报告", "含摘要、目录、对比表与结论章节", "report/report-zh.typ"},
    {"report/report-en", "report", "en", "Technical Report (EN)", "Executive summary, TOC, comparison table, conclusion",
     "report/report-en.typ"},
    {"exam/exam-zh", "exam", "zh", "中文试卷", "高等数学风格：填空横线、选择题、计算证明；见 common/exam.typ",
     "exam/exam-zh.typ"},
    {"exam/exam-en", "exam", "en", "Exam Paper (EN)", "Calculus-style fill-in, multiple choice, problems",
     "exam/exam-en.typ"},
    {"paper/paper-zh", "paper", "zh", "中文学术论文", "摘要、关键词、章节编号、公式与参考文献", "paper/paper-zh.typ"},
    {"paper/paper-en", "paper", "en", "Academic Paper (EN)", "Abstract, keywords, numbered sections, references",
     "paper/paper-en.typ"},
    {"lecture/lecture-zh", "lecture", "zh", "中文讲义", "定义/例题区块、表格与课堂练习", "lecture/lecture-zh.typ"},
    {"lecture/lecture-en", "lecture", "en", "Lecture Notes (EN)", "Definition/example blocks, tables, exercises",
     "lecture/lecture-en.typ"},
}};

// What the template tools can read; the guide is read, never mounted.
constexpr std::array<std::string_view, 14> kTemplateFiles{
    "common/tokens.typ",    "common/fonts.typ",     "common/page.typ",      "common/exam.typ",
    "common/lecture.typ",   "report/report-zh.typ", "report/report-en.typ", "exam/exam-zh.typ",
    "exam/exam-en.typ",     "paper/paper-zh.typ",   "paper/paper-en.typ",   "lecture/lecture-zh.typ",
    "lecture/lecture-en.typ", "syntax/typst-guide.md"};

// What a document can import; fonts-stack.typ is mounted only.
constexpr std::array<std::string_view, 14> kMountedFiles{
    "common/fonts-stack.typ", "common/tokens.typ",    "common/fonts.typ",     "common/page.typ",
    "common/exam.typ",        "common/lecture.typ",   "report/report-zh.typ", "report/report-en.typ",
    "exam/exam-zh.typ",       "exam/exam-en.typ",     "paper/paper-zh.typ",   "paper/paper-en.typ",
    "lecture/lecture-zh.typ", "lecture/lecture-en.typ"};

// Joined the same way as the paths in typst_virtual_files(); if the two differed, an import copied
// from a tool's answer would not find its mounted file.
std::string import_path(const TypstTemplate& t) { return std::string(kTypstMountPrefix) + std::string(t.file); }

}  // namespace

// Takes the path without the mount prefix, such as "common/page.typ"; none when no such text is
// embedded.
std::optional<std::string_view> typst_asset(std::string_view path) {
  return util::find_embedded_text(typst_asset_files(), path);
}

std::span<const TypstTemplate> typst_templates() { return kCatalogue; }

// Compares the whole id, case included. The pointer refers to the static catalogue, so the caller
// must not free it; null means an unknown id.
const TypstTemplate* find_typst_template(std::string_view id) {
  for (const auto& t : kCatalogue) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// "exam/exam-zh" leads to "exam/exam-zh.typ", which is checked against kTemplateFiles and then
// looked up. None covers three cases: unknown id, file not listed, text not embedded.
std::optional<std::string_view> typst_template_source(std::string_view id) {
  const TypstTemplate* t = find_typst_template(id);
  if (!t) return std::nullopt;
  for (auto file : kTemplateFiles) {
    if (file == t->file) return typst_asset(file);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> typst_virtual_files() {
  // The virtual paths live as long as the program: one static table.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> v;
    // Keeps the order of kMountedFiles, because the loop below pairs paths and texts by index. The
    // vector is filled completely before views into it are taken; growing it later would leave
    // them dangling.
    for (auto f : kMountedFiles) v.push_back(std::string(kTypstMountPrefix) + std::string(f));
    return v;
  }();
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::size_t i = 0; i < kMountedFiles.size(); ++i) {
    // A listed file without embedded text is still handed over, with empty content.
    out.emplace_back(paths[i], typst_asset(kMountedFiles[i]).value_or(std::string_view{}));
  }
  return out;
}

ToolResult typst_list_templates(const ToolContext&, nlohmann::json) {
  auto list = nlohmann::json::array();
  for (const auto& t : kCatalogue) {
    list.push_back({{"id", t.id},
                    {"category", t.category},
                    {"lang", t.lang},
                    {"title", t.title},
                    {"description", t.description},
                    {"import_path", import_path(t)}});
  }
  return nlohmann::json{{"templates", std::move(list)}};
}

ToolResult typst_read_template(const ToolContext&, nlohmann::json args) {
  auto id = required_str_arg(args, "template");
  if (!id) return std::unexpected(id.error());
  const TypstTemplate* t = find_typst_template(*id);
  if (!t) {
    // An unknown id is the caller's mistake, so the error names the tool that lists the valid
    // ones.
    return std::unexpected(
        ToolError::invalid_args("unknown template: " + *id + ". Use typst_list_templates for valid ids."));
  }
  auto source = typst_template_source(*id);
  // The id is known by now, so a missing source is a fault in the built-in tables and is reported
  // as an execution error, not as bad arguments.
  if (!source) return std::unexpected(ToolError::execution("template source missing: " + *id));
  return nlohmann::json{{"id", t->id}, {"import_path", import_path(*t)}, {"content", *source}};
}

}  // namespace pennorak::tools
