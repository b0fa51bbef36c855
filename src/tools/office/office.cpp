/*
 * Registers two Office tools: one returns a document's text as Markdown, the other converts a
 * legacy Office file to its OOXML counterpart. Each spec ties a JSON parameter schema to a handler
 * and to a plan function that names the paths the call will touch. Both handlers resolve the path
 * argument, open the file and hand on the open descriptor's path, passing the real extension or
 * name separately. For a conversion, the planner and the handler each work out the default output
 * name, so a change to that naming has to be made in both places.
 */
#include "tools/office/office.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/changed_paths.h"
#include "tools/io_plan.h"
#include "tools/ooxml/office_convert_legacy.h"
#include "tools/office/office_markdown.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

// Plans a read of the source and a write of the output. An explicit out_path is planned as given;
// its suffix and extension are checked later, in office_convert.
PlanStep plan_office_convert(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  if (const std::string* out_path = p.str("out_path")) return p.push(*out_path, IoAccess::Write);
  // The pointer can be dereferenced because a call without path has already returned at required()
  // above.
  const std::string* path = p.str("path");
  std::string_view name = final_component(*path);
  auto ext = extension_of(name);
  auto mapped = ext ? legacy_ooxml_extension(*ext) : std::nullopt;
  if (!mapped) return {};  // the tool refuses such a source itself
  // Drops the extension and its dot: "old.report.doc" has 14 characters, and taking off 3 and 1
  // leaves the 10 of "old.report".
  std::string_view stem = name.substr(0, name.size() - ext->size() - 1);
  if (stem.empty() || !util::is_valid_utf8(stem))
    return std::unexpected(ToolError::invalid_args("source has no filename"));
  std::string output = std::string(stem) + "-converted." + std::string(*mapped);
  if (name.size() < path->size()) {
    // The folder is cut without its slash, which the next line puts back. For "/a.doc" the folder
    // is empty and the result is "/a-converted.docx"; a bare "a.doc" skips this step, so it stays
    // relative.
    std::string_view folder = std::string_view(*path).substr(0, path->size() - name.size() - 1);
    output = std::string(folder) + "/" + output;
  }
  return p.push(output, IoAccess::Write);
}

// The default output text: the argument's folder part as written, then the
// stem with "-converted" and the target extension; the same name the I/O
// plan locks.
std::expected<std::string, ToolError> default_output(std::string_view path, std::string_view target_ext) {
  std::string_view name = final_component(path);
  std::string_view stem = name;
  // A name without an extension is used whole. With target "xlsx", "docs/q1.xls" gives
  // "docs/q1-converted.xlsx".
  if (auto ext = extension_of(name)) stem = name.substr(0, name.size() - ext->size() - 1);
  if (stem.empty() || !util::is_valid_utf8(stem)) return std::unexpected(ToolError::invalid_args("source has no filename"));
  std::string output = fmt::format("{}-converted.{}", stem, target_ext);
  if (name.size() < path.size()) output = fmt::format("{}/{}", path.substr(0, path.size() - name.size() - 1), output);
  return output;
}

// Settles the source type, the output name and the resolved target before it touches the disk for
// writing, so a call refused on its arguments leaves nothing behind.
ToolResult office_convert(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  auto source = ctx.read_path(path);
  if (!source) return std::unexpected(ToolError::sandbox(source.error()));
  std::string ext = source->extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  auto target_ext = legacy_ooxml_extension(ext);
  if (!target_ext)
    return std::unexpected(
        ToolError::invalid_args(fmt::format("only legacy formats .doc/.xls/.ppt can be converted; got '.{}'", ext)));

  std::string output;
  if (auto it = args.find("out_path"); it != args.end() && it->is_string()) {
    output = it->get<std::string>();
    std::filesystem::path out(output);
    // The extension must equal the source's counterpart exactly, letter case included: for a
    // target of docx, "report-converted.docx" passes and "report-converted.DOCX" does not.
    if (out.extension().string() != "." + std::string(*target_ext) || !out.stem().string().ends_with("-converted"))
      return std::unexpected(ToolError::invalid_args(fmt::format(
          "out_path must use -converted suffix and .{0} extension, e.g. report-converted.{0}", *target_ext)));
  } else {
    PNK_TRY(output, default_output(path, *target_ext));
  }

  // Given and derived names both pass through here, so a caller's out_path gets the same write
  // check as the default.
  auto target = core::resolve_write_path(ctx.project_root, output);
  if (!target) return std::unexpected(ToolError::sandbox(target.error()));
  std::error_code ec;
  // symlink_status does not follow a final link, so a dangling link also counts as taken.
  auto taken = std::filesystem::symlink_status(*target, ec).type();
  if (taken != std::filesystem::file_type::not_found) {
    // The type none means the status query itself failed, so the system error is reported instead
    // of a claim that the file exists.
    if (taken == std::filesystem::file_type::none) return std::unexpected(ToolError::execution(core::os_error_text(ec.value())));
    return std::unexpected(ToolError::execution(fmt::format("output already exists: {}", output)));
  }
  // Comes after the existence check, so a call refused there creates no folders.
  PNK_TRY_VOID(ensure_parent_dir(ctx.project_root, *target));
  // The descriptor must stay open until the conversion returns, because the converter reads
  // through its path. That path does not carry the document's extension, hence source_ext.
  PNK_TRY(auto opened, open_input(ctx.project_root, *source));
  PNK_TRY_VOID(convert_legacy_office(core::fd_path(opened.get()), *target,
                                     {.cancel = ctx.cancel, .source_ext = "." + ext}));
  // Reports the output as the caller wrote it or as it was derived, not the resolved target.
  return nlohmann::json{{"format", *target_ext}, {"path", output}};
}

ToolResult office_read_to_markdown(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  auto resolved = ctx.read_path(path);
  if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
  std::string ext = resolved->extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  const bool pdf = util::ascii_iequal(ext, "pdf");
  // The PDF engine reads the file as it needs it, as in the PDF tools: no
  // whole-read limit there.
  PNK_TRY(auto opened, pdf ? open_input(ctx.project_root, *resolved, O_RDONLY, core::kNoWholeReadLimit)
                           : open_input(ctx.project_root, *resolved));
  // The resolved path goes along as the name, since the format cannot be chosen from a
  // descriptor's path.
  PNK_TRY(std::string markdown, read_office_as_markdown(core::fd_path(opened.get()), ctx.cancel, *resolved));
  // The extension as written is the fallback for plain text files: "md" stays "md", while "PDF"
  // becomes "pdf" and "docx" becomes "Docx".
  std::string format = ext;
  if (pdf) format = "pdf";
  else if (auto f = office_format_of_extension(ext)) format = office_format_name(*f);
  return nlohmann::json{{"format", format}, {"markdown", std::move(markdown)}};
}

}  // namespace

using nlohmann::json;

ToolSpec office_read_to_markdown_spec() {
  json parameters = {
      {"type", "object"},
      {"properties", {{"path", {{"type", "string"}}}}},
      {"required", json::array({"path"})},
  };
  return {.name = "office_read_to_markdown",
          .label = "读取文档",
          .description = "Read Office documents (docx/xlsx/pptx/doc/xls/ppt) or PDF as plain PDFium Markdown without vision "
          "judging. For PDF content, default to pdf_read; use this only when you explicitly need PDFium text without "
          "judge/vision overhead.",
          .parameters = std::move(parameters),
          .handler = office_read_to_markdown,
          .plan = plan_read_path};
}

ToolSpec office_convert_spec() {
  // The schema states the naming rule for out_path only as prose; office_convert is what enforces
  // it.
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"path", {{"type", "string"}, {"description", "Source legacy file path"}}},
           {"out_path",
            {{"type", "string"}, {"description", "Optional output path; must end with -converted.{docx|xlsx|pptx}"}}},
       }},
      {"required", json::array({"path"})},
  };
  return {.name = "office_convert",
          .label = "转换 Office 格式",
          .description = "Convert legacy Office (.doc/.xls/.ppt) to OOXML only when required (OOXML edit/unpack, "
          "excel_write/xlsx_recalc, user asks for .docx/.xlsx/.pptx output). Do NOT use for read-only analysis "
          "— use office_read_to_markdown or data_query on .xls instead. Conversion may lose formatting; "
          "output must use -converted suffix.",
          .parameters = std::move(parameters),
          .handler = office_convert,
          .plan = plan_office_convert,
          .changed_paths = changed_result_path};
}

}  // namespace pennorak::tools
