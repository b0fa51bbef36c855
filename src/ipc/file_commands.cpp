/*
 * Answers the page's calls about files inside a project: saving and previewing image attachments,
 * importing, listing, opening and revealing. A body reads its arguments, looks up the project row
 * by ID and passes the root folder on to core functions, which do the file work. A step that fails
 * ends the command with its error text, so the order of the steps decides which error the page
 * sees when several things are wrong. Successful answers are JSON text, and the open and reveal
 * commands answer null.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/attachments.h"
#include "core/project_files.h"
#include "core/sandbox.h"
#include "core/scratch.h"
#include "core/store/projects.h"
#include "core/system_opener.h"
#include "ipc/commands.h"
#include "ipc/requests.h"
#include "ipc/results.h"
#include "ipc/store_access.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "util/uuid.h"

namespace pennorak::ipc {
namespace {

namespace fs = std::filesystem;

// The project row, read under the store mutex; the mutex is released
// before any file is touched.
TextResult<core::Project> find_project(CommandContext& ctx, const std::string& id) {
  return with_store(*ctx.state, [&](core::Db& db) -> TextResult<core::Project> {
    auto row = core::get_project(db, id);
    if (!row) return std::unexpected(row.error().text());
    // The outer result fails on a store error; the inner value is empty when no row has this ID.
    // Both become plain error text here.
    if (!*row) return std::unexpected(std::string("project not found"));
    return std::move(**row);
  });
}

// An unknown ID and a root folder that cannot be resolved both end here as error text. The
// commands that read, write or open files start from this root, while the two listing commands use
// the stored root_path as it is.
TextResult<fs::path> canonical_root_of(CommandContext& ctx, const std::string& project_id) {
  PNK_TRY(auto project, find_project(ctx, project_id));
  auto root = core::canonical_project_root(project.root_path);
  if (!root) return std::unexpected(root.error().text());
  return *root;
}

// The prefix lets the reader of the error tell a malformed payload from a failure of the file
// system.
TextResult<std::vector<std::uint8_t>> decode_payload(std::string_view text) {
  auto bytes = util::base64_decode(text);
  if (!bytes) return std::unexpected("invalid base64: " + bytes.error());
  return std::move(*bytes);
}

// The extension of the last name of a file name as the page sent it:
// nothing for a name without a dot, with only a leading dot, or "..".
std::optional<std::string> extension_of(std::string_view file_name) {
  while (!file_name.empty() && file_name.back() == '/') file_name.remove_suffix(1);
  // Trailing slashes are gone by now. For "shots/a.tar.gz/" the name becomes "a.tar.gz" and the
  // answer is "gz".
  auto slash = file_name.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // The last dot of ".." is at index 1, so without this test it would pass the check below and
  // give an empty extension.
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The name starts after the last slash, so the extension holds no slash and cannot add a folder
  // to a path built from it.
  return std::string(name.substr(dot + 1));
}

// The match is exact, and an unknown text is an error instead of a default, so a misspelt policy
// cannot end in an overwrite.
TextResult<core::ConflictPolicy> conflict_policy(const std::string& text) {
  if (text == "fail_if_exists") return core::ConflictPolicy::FailIfExists;
  if (text == "overwrite") return core::ConflictPolicy::Overwrite;
  if (text == "rename") return core::ConflictPolicy::Rename;
  return std::unexpected("unsupported on_conflict: " + text);
}

// The result is a reference, so an opener set in the context must outlive its use.
core::SystemOpener& opener_of(CommandContext& ctx) {
  return ctx.opener != nullptr ? *ctx.opener : core::default_system_opener();
}

// Asks only whether stat works on the path. It follows links, so a link whose target is gone fails
// here.
TextResult<void> check_attributes(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(core::os_error_text(errno));
  return {};
}

// The project file named by `projectId` and `relativePath`, resolved for
// reading inside the project.
TextResult<fs::path> project_file_of(CommandContext& ctx, const nlohmann::json& args, std::string_view command) {
  // Both arguments are read before the database is used. When both are missing, the error names
  // projectId.
  PNK_TRY(auto id, read_string_arg(args, "projectId", command));
  PNK_TRY(auto relative, read_string_arg(args, "relativePath", command));
  PNK_TRY(auto root, canonical_root_of(ctx, id));
  auto path = core::resolve_read_path(root, relative);
  if (!path) return std::unexpected(path.error().text());
  return *path;
}

// Turns a success without a value into the JSON text null; an error passes through unchanged.
CommandResult null_answer(TextResult<void> done) {
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

}  // namespace

// Stores the image under a new name and answers with its path relative to the root, which is the
// form read_attachment_preview takes. The MIME type is checked before the project is looked up.
CommandResult save_upload(CommandContext& ctx, const nlohmann::json& args) {
  PNK_TRY(auto req, deserialize_save_upload_request("save_upload", args));
  if (!core::is_supported_image_mime(req.mime)) return std::unexpected(core::unsupported_image_mime_text(req.mime));
  PNK_TRY(auto root, canonical_root_of(ctx, req.project_id));

  // The folder is made before the data is looked at.
  auto dir = core::resolve_write_path(root, core::kAttachmentDir);
  if (!dir) return std::unexpected(dir.error().text());
  if (auto made = core::create_project_dirs(root, *dir); !made) return std::unexpected(made.error().text());

  // Bad Base64 or an oversized image is found only now, so such a failure leaves the attachment
  // folder behind.
  PNK_TRY(auto bytes, decode_payload(req.data_base64));
  // The limit counts decoded bytes, not Base64 text, where 3 bytes take 4 characters. A file of
  // exactly the limit passes.
  if (bytes.size() > core::kAttachmentMaxBytes) return std::unexpected(core::attachment_limit_text());

  // Only the extension of the page's file name survives: "cat.jpeg" becomes a UUID plus ".jpeg",
  // and "cat" a UUID plus ".png". Two uploads with the same name therefore get different files.
  std::string name = util::new_uuid_v4() + "." + extension_of(req.filename).value_or("png");
  std::string relative = std::string(core::kAttachmentDir) + "/" + name;
  auto target = core::resolve_write_path(root, relative);
  if (!target) return std::unexpected(target.error().text());
  if (auto written = core::write_project_file(root, *target, bytes, core::WriteMode::CreateNew); !written)
    return std::unexpected(written.error().text());
  return save_upload_result_json(SaveUploadResult{std::move(relative), std::move(req.mime)});
}

CommandResult read_attachment_preview(CommandContext& ctx, const nlohmann::json& args) {
  PNK_TRY(auto req, deserialize_read_attachment_preview_request("read_attachment_preview", args));
  // Both tests need only the request, so they run first and win over a "project not found" error.
  if (!core::is_attachment_path(req.path))
    return std::unexpected(std::string("attachment path must be under .cache/attachments/"));
  if (!core::is_supported_image_mime(req.mime)) return std::unexpected(core::unsupported_image_mime_text(req.mime));
  PNK_TRY(auto root, canonical_root_of(ctx, req.project_id));
  PNK_TRY(auto url, core::attachment_data_url(root, req.path, req.mime));
  // The answer must be JSON text, so the URL is written as a quoted JSON string.
  return util::json_string(url);
}

CommandResult import_project_file_cmd(CommandContext& ctx, const nlohmann::json& args) {
  PNK_TRY(auto req, deserialize_import_project_file_request("import_project_file_cmd", args));
  PNK_TRY(auto root, canonical_root_of(ctx, req.project_id));
  PNK_TRY(auto bytes, decode_payload(req.data_base64));
  // The policy is parsed before the import starts, so an unsupported on_conflict stops the command
  // with no import attempted.
  PNK_TRY(auto policy, conflict_policy(req.on_conflict));
  PNK_TRY(auto done, core::import_file_into_project(root, req.filename, bytes, policy));
  return import_result_json(done);
}

CommandResult list_project_files_cmd(CommandContext& ctx, const nlohmann::json& args) {
  PNK_TRY(auto id, read_string_arg(args, "projectId", "list_project_files_cmd"));
  PNK_TRY(auto project, find_project(ctx, id));
  // The walk's result goes straight into the answer with no error branch, so the only errors
  // returned here come from the argument or the project lookup.
  return project_file_index_json(core::walk_project_files(fs::path(project.root_path)));
}

CommandResult list_project_dir_cmd(CommandContext& ctx, const nlohmann::json& args) {
  PNK_TRY(auto id, read_string_arg(args, "projectId", "list_project_dir_cmd"));
  // The key is required even for the root folder, which is asked for with an empty string.
  PNK_TRY(auto relative, read_string_arg(args, "relativePath", "list_project_dir_cmd"));
  PNK_TRY(auto project, find_project(ctx, id));
  PNK_TRY(auto listed, core::list_project_dir(project.root_path, relative));
  return project_dir_listing_json(listed);
}

CommandResult open_project_file(CommandContext& ctx, const nlohmann::json& args) {
  PNK_TRY(auto path, project_file_of(ctx, args, "open_project_file"));
  // The opener gets only a URI, so a file that cannot be reached is reported here with the
  // system's error text.
  PNK_TRY_VOID(check_attributes(path));
  return null_answer(opener_of(ctx).open_uri(core::file_uri(path)));
}

CommandResult open_project_root(CommandContext& ctx, const nlohmann::json& args) {
  PNK_TRY(auto id, read_string_arg(args, "projectId", "open_project_root"));
  PNK_TRY(auto root, canonical_root_of(ctx, id));
  PNK_TRY_VOID(check_attributes(root));
  return null_answer(opener_of(ctx).open_uri(core::file_uri(root)));
}

CommandResult reveal_project_file(CommandContext& ctx, const nlohmann::json& args) {
  PNK_TRY(auto path, project_file_of(ctx, args, "reveal_project_file"));
  // There is no check_attributes step here, unlike in open_project_file.
  return null_answer(opener_of(ctx).reveal(core::file_uri(path)));
}

}  // namespace pennorak::ipc
