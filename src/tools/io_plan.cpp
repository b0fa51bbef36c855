#include "tools/io_plan.h"

#include <array>
#include <random>
#include <utility>

#include "core/sandbox.h"
#include "core/scratch.h"
#include "util/result.h"
#include "util/siphash.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;
using Step = std::expected<void, ToolError>;

const nlohmann::json& empty_object() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

// Builds one call's plan; each method is one argument rule.
class Planner {
 public:
  Planner(const ToolContext& ctx, const nlohmann::json& args)
      : ctx_(ctx), args_(args.is_object() ? args : empty_object()) {}

  const ToolContext& ctx() const { return ctx_; }
  IoPlan& plan() { return plan_; }

  const std::string* str(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  }
  const nlohmann::json* value(std::string_view key) const {
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  Step push(std::string_view text, IoAccess access) {
    auto key = core::resolve_project_path(ctx_.project_root, text);
    if (!key) return std::unexpected(ToolError::sandbox(key.error()));
    plan_.paths.push_back({ctx_.session_id, std::move(*key), access});
    return {};
  }

  Step required(std::string_view key, IoAccess access) {
    const std::string* text = str(key);
    if (!text) return std::unexpected(ToolError::invalid_args(std::string(key) + " required"));
    return push(*text, access);
  }

  Step optional(std::string_view key, IoAccess access) {
    const std::string* text = str(key);
    if (!text) return {};
    return push(*text, access);
  }

  Step path_array_reads(std::string_view key) {
    const nlohmann::json* list = value(key);
    if (!list || !list->is_array()) return std::unexpected(ToolError::invalid_args(std::string(key) + " required"));
    for (const auto& item : *list) {
      if (item.is_string()) PNK_TRY_VOID(push(item.get_ref<const std::string&>(), IoAccess::Read));
    }
    return {};
  }

 private:
  const ToolContext& ctx_;
  const nlohmann::json& args_;
  IoPlan plan_;
};

bool is_sep(char c) { return c == '/' || c == '\\'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The last component of a path text, after its last "/" or "\".
std::string_view final_component(std::string_view text) {
  for (std::size_t i = text.size(); i > 0; --i)
    if (is_sep(text[i - 1])) return text.substr(i);
  return text;
}

// Extension of a file name: after its last dot; a name whose only dot is
// its first character (".env") has none.
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool has_turn_context(const ToolContext& ctx) { return !ctx.scratch_session_id.empty() && !ctx.turn_id.empty(); }

Step plan_skill_run_io(Planner& p) {
  if (!has_turn_context(p.ctx()))
    return std::unexpected(ToolError::execution("skill_run requires turn context for scratch workspace"));
  p.plan().needs_turn_scope = true;
  PNK_TRY_VOID(p.push(core::skill_run_scratch_dir(p.ctx().scratch_session_id), IoAccess::WriteTree));
  return p.optional("path", IoAccess::Read);
}

Step plan_ooxml_unpack_out(Planner& p) {
  if (const std::string* out_dir = p.str("out_dir")) return p.push(*out_dir, IoAccess::WriteTree);
  const std::string* path = p.str("path");
  if (!path) return std::unexpected(ToolError::invalid_args("path required"));
  if (!has_turn_context(p.ctx()))
    return std::unexpected(ToolError::execution("ooxml_unpack without out_dir requires turn context"));
  // The source text exactly as written: the tool derives the same folder.
  return p.push(core::ooxml_work_dir(p.ctx().scratch_session_id, p.ctx().turn_id, *path), IoAccess::WriteTree);
}

Step plan_office_convert_out(Planner& p) {
  if (const std::string* out_path = p.str("out_path")) return p.push(*out_path, IoAccess::Write);
  const std::string* path = p.str("path");
  if (!path) return std::unexpected(ToolError::invalid_args("path required"));
  std::string_view name = final_component(*path);
  auto ext = extension_of(name);
  auto mapped = ext ? legacy_ooxml_extension(*ext) : std::nullopt;
  if (!mapped) return {};  // the tool refuses such a source itself
  std::string_view stem = name.substr(0, name.size() - ext->size() - 1);
  if (stem.empty() || !util::is_valid_utf8(stem))
    return std::unexpected(ToolError::invalid_args("source has no filename"));
  std::string output = std::string(stem) + "-converted." + std::string(*mapped);
  if (name.size() < path->size()) {
    std::string_view folder = std::string_view(*path).substr(0, path->size() - name.size() - 1);
    output = std::string(folder) + "/" + output;
  }
  return p.push(output, IoAccess::Write);
}

Step plan_data_query_io(Planner& p) {
  const nlohmann::json* sources = p.value("sources");
  if (!sources || !sources->is_array()) return std::unexpected(ToolError::invalid_args("sources required"));
  for (const auto& source : *sources) {
    if (!source.is_object()) continue;
    auto it = source.find("path");
    if (it != source.end() && it->is_string()) PNK_TRY_VOID(p.push(it->get_ref<const std::string&>(), IoAccess::Read));
  }
  const std::string* out_path = p.str("out_path");
  return p.push(out_path ? std::string_view(*out_path) : std::string_view("query_result.csv"), IoAccess::Write);
}

Step plan_markdown_to_html_io(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  const std::string* out_path = p.str("out_path");
  if (!out_path) return std::unexpected(ToolError::invalid_args("out_path required"));
  auto output = refuse_skill_run_output(*out_path);
  if (!output) return std::unexpected(ToolError::invalid_args(output.error()));
  PNK_TRY_VOID(p.push(*output, IoAccess::Write));
  std::string_view name = final_component(*output);
  std::string assets = "assets";
  if (name.size() < output->size()) {
    std::size_t sep = output->size() - name.size() - 1;
    assets = sep == 0 ? "/assets" : output->substr(0, sep) + "/assets";
  }
  return p.push(assets, IoAccess::WriteTree);
}

Step plan_image_download_dir(Planner& p) {
  const std::string* dir = p.str("dir");
  PNK_TRY(std::string folder, validate_download_dir(dir ? std::optional<std::string_view>(*dir) : std::nullopt));
  return p.push(folder, IoAccess::WriteTree);
}

using Rule = Step (*)(Planner&);

struct ToolPlanRule {
  std::string_view name;
  Rule rule;
};

Step no_paths(Planner&) { return {}; }

// One rule per registry tool, in registry order.
constexpr std::array<ToolPlanRule, 39> kPlanRules{{
    {"fs_list", no_paths},
    {"fs_read", [](Planner& p) { return p.required("path", IoAccess::Read); }},
    {"fs_write", [](Planner& p) { return p.required("path", IoAccess::Write); }},
    {"fs_patch", [](Planner& p) { return p.required("path", IoAccess::Write); }},
    {"fs_search", no_paths},
    {"clarify_ask", no_paths},
    {"office_read_to_markdown", [](Planner& p) { return p.required("path", IoAccess::Read); }},
    {"office_convert",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       return plan_office_convert_out(p);
     }},
    {"excel_read", [](Planner& p) { return p.required("path", IoAccess::Read); }},
    {"excel_write", [](Planner& p) { return p.required("path", IoAccess::Write); }},
    {"skill_read", no_paths},
    {"skill_run", plan_skill_run_io},
    {"ooxml_unpack",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       return plan_ooxml_unpack_out(p);
     }},
    {"ooxml_pack",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("dir", IoAccess::WriteTree));
       PNK_TRY_VOID(p.required("out_path", IoAccess::Write));
       return p.optional("original", IoAccess::Read);
     }},
    {"docx_comment", [](Planner& p) { return p.required("dir", IoAccess::WriteTree); }},
    {"docx_accept_changes",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       if (p.str("out_path")) return p.required("out_path", IoAccess::Write);
       return p.required("path", IoAccess::Write);
     }},
    {"docx_extract_table",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       return p.required("out_dir", IoAccess::WriteTree);
     }},
    {"excel_describe", [](Planner& p) { return p.required("path", IoAccess::Read); }},
    {"excel_normalize",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       return p.required("out_path", IoAccess::Write);
     }},
    {"data_query", plan_data_query_io},
    {"xlsx_recalc", [](Planner& p) { return p.required("path", IoAccess::Read); }},
    {"pdf_merge",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.path_array_reads("inputs"));
       return p.required("out_path", IoAccess::Write);
     }},
    {"pdf_split",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       const std::string* mode = p.str("mode");
       if (mode && *mode == "burst") return p.optional("out_dir", IoAccess::WriteTree);
       return p.optional("out_path", IoAccess::Write);
     }},
    {"pdf_rotate",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       return p.required("out_path", IoAccess::Write);
     }},
    {"pdf_delete_pages",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       return p.required("out_path", IoAccess::Write);
     }},
    {"pdf_render_pages", [](Planner& p) { return p.required("path", IoAccess::Read); }},
    {"pdf_read", [](Planner& p) { return p.required("path", IoAccess::Read); }},
    {"html_to_pdf",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       return p.required("out_path", IoAccess::Write);
     }},
    {"typst_to_pdf",
     [](Planner& p) -> Step {
       PNK_TRY_VOID(p.required("path", IoAccess::Read));
       return p.required("out_path", IoAccess::Write);
     }},
    {"typst_list_templates", no_paths},
    {"typst_read_template", no_paths},
    {"markdown_to_html", plan_markdown_to_html_io},
    {"markdown_list_templates", no_paths},
    {"markdown_read_template", no_paths},
    {"web_search", no_paths},
    {"web_extract", no_paths},
    {"image_read", [](Planner& p) { return p.path_array_reads("paths"); }},
    {"image_info", [](Planner& p) { return p.path_array_reads("paths"); }},
    {"image_download", plan_image_download_dir},
}};

}  // namespace

std::expected<IoPlan, ToolError> plan_tool_io(const ToolContext& ctx, std::string_view name,
                                              const nlohmann::json& args) {
  for (const auto& entry : kPlanRules) {
    if (entry.name != name) continue;
    Planner planner(ctx, args);
    PNK_TRY_VOID(entry.rule(planner));
    return std::move(planner.plan());
  }
  return std::unexpected(ToolError::execution("io_plan missing for tool: " + std::string(name)));
}

SeededPathHash SeededPathHash::random() {
  std::random_device rd;
  auto draw = [&rd] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
  return {draw(), draw()};
}

std::size_t SeededPathHash::operator()(const std::string& key) const {
  util::SipHasher13 h(k0, k1);
  h.write(key);
  return static_cast<std::size_t>(h.finish());
}

TurnScopeHandle new_turn_scope(core::FileLockRegistryHandle lock_registry, core::HeldFileLocks held_locks,
                               const std::filesystem::path& project_root, std::string session_id,
                               std::string scratch_session_id, std::string turn_id, std::string session_label,
                               bool is_init_turn, bool agents_md_approved) {
  auto scope = std::make_shared<TurnScope>();
  scope->project_root = project_root;
  scope->session_id = std::move(session_id);
  scope->scratch_session_id = std::move(scratch_session_id);
  scope->turn_id = std::move(turn_id);
  scope->session_label = std::move(session_label);
  scope->lock_registry = std::move(lock_registry);
  scope->held_locks = std::move(held_locks);
  if (auto set = scope->script_locked_paths.lock()) **set = ScriptLockedPaths(0, SeededPathHash::random());
  scope->is_init_turn = is_init_turn;
  scope->agents_md_approved = agents_md_approved;
  return scope;
}

std::optional<std::string_view> legacy_ooxml_extension(std::string_view extension) {
  if (equals_ascii_nocase(extension, "doc")) return "docx";
  if (equals_ascii_nocase(extension, "xls")) return "xlsx";
  if (equals_ascii_nocase(extension, "ppt")) return "pptx";
  return std::nullopt;
}

std::expected<std::string, std::string> refuse_skill_run_output(std::string_view out_path) {
  std::string slashed(out_path);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  if (slashed.find(".cache/skill-run") != std::string::npos)
    return std::unexpected(std::string("禁止写入 .cache/skill-run/，请使用项目目录内路径"));
  bool trailing_sep = !out_path.empty() && is_sep(out_path.back());
  auto ext = extension_of(final_component(out_path));
  if (!trailing_sep && ext && equals_ascii_nocase(*ext, "html")) return std::string(out_path);
  if (out_path.empty() || trailing_sep) return std::string(out_path) + "index.html";
  return std::string(out_path) + "/index.html";
}

std::expected<std::string, ToolError> validate_download_dir(std::optional<std::string_view> dir) {
  std::string text(dir ? util::trim_ws(*dir) : std::string_view());
  if (text.empty()) text = "images";
  for (char& c : text)
    if (c == '\\') c = '/';

  std::vector<std::string_view> segments;
  std::string_view rest = text;
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment != ".") segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string folder;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) folder += '/';
    folder += segments[i];
  }
  while (!folder.empty() && folder.back() == '/') folder.pop_back();

  const std::string outside = "dir must be a project-relative folder without '..'";
  if (!folder.empty() && folder.front() == '/') return std::unexpected(ToolError::invalid_args(outside));
  for (auto segment : segments)
    if (segment == "..") return std::unexpected(ToolError::invalid_args(outside));
  if (folder.empty())
    return std::unexpected(
        ToolError::invalid_args("dir must not be the project root; use a subfolder (default 'images')"));
  if (folder == ".cache" || folder.starts_with(".cache/"))
    return std::unexpected(
        ToolError::invalid_args("dir must not be under .cache/ (those files are hidden from the workspace)"));
  return folder;
}

}  // namespace pennorak::tools
