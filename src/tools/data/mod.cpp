/*
 * Registers the tool that turns a docx file's tables into CSV files, with its handler, its access
 * plan and its parameter schema. The handler checks the arguments, resolves the source for reading
 * and the folder for writing, and only then extracts; the answer lists the resulting files. The
 * argument names appear in the schema, the handler and the plan, so a rename has to touch all
 * three.
 */
#include "tools/data/mod.h"

#include "tools/changed_paths.h"

#include "core/sandbox.h"
#include "tools/data/docx_tables.h"
#include "tools/io_plan.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

ToolResult docx_extract_table(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  PNK_TRY(std::string out_dir, required_str_arg(args, "out_dir"));
  std::optional<std::size_t> table_index;
  // A missing, negative or non-integer index is no error but leaves table_index empty: -1 and 2.0
  // both count as not given, while 2 is passed on as 2.
  if (auto it = args.find("table_index"); it != args.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) table_index = static_cast<std::size_t>(it->get<std::uint64_t>());
    else if (it->get<std::int64_t>() >= 0) table_index = static_cast<std::size_t>(it->get<std::int64_t>());
  }
  auto source = ctx.read_path(path);
  if (!source) return std::unexpected(ToolError::sandbox(source.error()));
  auto folder = ctx.write_path(out_dir);
  if (!folder) return std::unexpected(ToolError::sandbox(folder.error()));
  PNK_TRY(auto files, data::extract_docx_tables(ctx.project_root, *source, *folder, table_index));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) list.push_back(f.string());
  return nlohmann::json{{"files", std::move(list)}};
}

// Claims the whole tree under out_dir, as the file names are known only once the extraction has
// returned them.
PlanStep plan_docx_extract_table(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  return p.required("out_dir", IoAccess::WriteTree);
}

}  // namespace

ToolSpec docx_extract_table_spec() {
  return {.name = "docx_extract_table",
          .label = "提取 Word 表格",
          .description = "Extract tables from a docx file into CSV files in the sandbox. Every row has one field per "
                         "grid column: a merged cell's text is in its first column (left of a horizontal merge, top of "
                         "a vertical one) and the other columns it covers are empty fields",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "out_dir": {"type": "string"},
              "table_index": {"type": "integer"}
            },
            "required": ["path", "out_dir"]
          })json"),
          .handler = docx_extract_table,
          .plan = plan_docx_extract_table,
          .changed_paths = changed_arg_out_dir};
}

}  // namespace pennorak::tools
