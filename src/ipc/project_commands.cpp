/*
 * Lists, adds and hides projects, and lets the user pick a folder for a new one. In create_project
 * the root must pass check_project_root before the row is written, and the row must be stored
 * before the app is granted access to the folder. pick_project_directory only returns the chosen
 * path, which is checked when it comes back through create_project.
 */
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/sandbox.h"
#include "core/store/projects.h"
#include "ipc/commands.h"
#include "ipc/requests.h"
#include "ipc/results.h"
#include "ipc/store_access.h"
#include "util/json_write.h"

namespace pennorak::ipc {

CommandResult list_projects(CommandContext& ctx, const nlohmann::json&) {
  return with_store(*ctx.state, [](core::Db& db) -> CommandResult {
    auto list = core::list_visible_projects(db);
    if (!list) return std::unexpected(list.error().text());
    return project_list_json(*list);
  });
}

std::expected<void, std::string> check_project_root(const std::string& root) {
  // The system calls below stop at a NUL character, so a text containing one would be checked as a
  // shorter path than the one stored.
  if (root.empty() || root.find('\0') != std::string::npos) return std::unexpected(std::string("项目目录无效"));
  if (root.front() != '/') return std::unexpected("项目目录必须是绝对路径：" + root);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("项目目录不是已有的文件夹：" + root);
  // A tool may read and write anything under the root.
  std::error_code ec;
  // Links and ".." are resolved first, so a link that leads to "/" is judged by its target and not
  // by its own name.
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec || core::is_forbidden_project_root(canonical)) return std::unexpected("项目目录不能是文件系统的根目录或系统文件夹：" + root);
  return {};
}

CommandResult create_project(CommandContext& ctx, const nlohmann::json& args) {
  auto req = deserialize_create_project_request("create_project", args);
  if (!req) return std::unexpected(req.error());
  // Runs before the store is entered, so a refused folder leaves no row behind.
  if (auto root = check_project_root(req->root_path); !root) return std::unexpected(root.error());
  auto project = with_store(*ctx.state, [&](core::Db& db) -> std::expected<core::Project, std::string> {
    // The root is stored as the page sent it, not in the canonical form used for the check.
    auto p = core::upsert_project(db, req->name, req->root_path);
    if (!p) return std::unexpected(p.error().text());
    return *p;
  });
  if (!project) return std::unexpected(project.error());
  // The grant never fails the command.
  if (ctx.app) ctx.app->allow_asset_scope(req->root_path);
  return project_json(*project);
}

CommandResult hide_project(CommandContext& ctx, const nlohmann::json& args) {
  auto id = read_string_arg(args, "projectId", "hide_project");
  if (!id) return std::unexpected(id.error());
  return with_store(*ctx.state, [&](core::Db& db) -> CommandResult {
    auto hidden = core::hide_project(db, *id);
    if (!hidden) return std::unexpected(hidden.error().text());
    // The store call worked but found nothing to hide, which is reported differently from a store
    // error.
    if (!*hidden) return std::unexpected(std::string("project not found"));
    return std::string("null");
  });
}

CommandResult pick_project_directory(CommandContext& ctx, const nlohmann::json&) {
  std::optional<std::string> folder;
  if (ctx.app) folder = ctx.app->pick_folder();
  // Null stands both for a context without an app and for a dialog that gave no folder; neither is
  // an error.
  return folder ? util::json_string(*folder) : std::string("null");
}

}  // namespace pennorak::ipc
