/*
 * Lists, reads, writes and searches project files on behalf of tool calls, and builds the specs
 * that register those handlers. A handler takes its arguments from the JSON, and where it has a
 * path, the context turns that text into a sandboxed path before any I/O. Listing and reading then
 * go through a handle opened beneath the project root, writing through core::write_project_file,
 * and searching through a walk from the root's own descriptor. Listing and search apply the same
 * filters, so what one hides the other hides too.
 */
#include "tools/fs/fs.h"

#include "tools/io_plan.h"

#include "tools/changed_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>

#include "tools/agents_md_guard.h"
#include "core/atomic_write.h"
#include "core/file_read.h"
#include "core/sandbox.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns a reference to args itself or to a static empty object, so args must outlive the result.
// Null or an array then reads as an object without keys.
const json& as_object(const json& args) {
  static const json empty = json::object();
  return args.is_object() ? args : empty;
}

ToolError sandbox_error(core::SandboxError e) { return ToolError::sandbox(std::move(e)); }

// closedir also closes the descriptor under the stream. unique_ptr does not call its deleter on
// null, so a failed fdopendir never reaches it.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A directory and not a link to one; the walk never enters links.
bool is_real_dir(int dir_fd, const dirent* entry) {
  // A link reports DT_LNK and yields false. File systems that do not fill in d_type report
  // DT_UNKNOWN and need the stat below, which does not follow links either.
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;
  return ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// "." and "..", and the temporaries of writes still under way.
bool is_unlisted_entry(int dir_fd, const char* name) {
  // The tests stop at the terminator, so name[2] is read only once name[1] is a dot. A file called
  // "..." has a dot there too and is not taken for a parent entry.
  return (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) || util::is_own_entry(dir_fd, name);
}

json text_spec(std::string_view description = {}) {
  json p = {{"type", "string"}};
  if (!description.empty()) p["description"] = description;
  return p;
}

// What a search of the root passes over: the program's fenced folders, by
// their identity.
struct SearchRoot {
  // Taken once when the search begins, so the whole walk judges folders by one set.
  core::FenceSet fences = core::current_fences();

  bool hides(int dir_fd, const char* name) const { return fences.holds_at(dir_fd, name); }
};

// Depth first, each folder before its contents, in the order the file
// system gives; unreadable folders are passed over. Each folder is opened
// relative to its parent without following a link, so a folder swapped for
// a link meanwhile is not entered.
void walk_matches(int dir_fd, const std::string& rel, const std::string& query, const SearchRoot& root,
                  json& matches) {
  // On success the stream owns dir_fd and closes it; on failure it is still ours, hence the close
  // below. Either way the caller has given the descriptor up.
  DirHandle d(::fdopendir(dir_fd));
  if (!d) {
    ::close(dir_fd);
    return;
  }
  int fd = ::dirfd(d.get());
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(d.get());
    if (!entry) return;  // the end, or an unreadable rest
    if (is_unlisted_entry(fd, entry->d_name)) continue;
    std::string name = entry->d_name;
    std::string path = rel.empty() ? name : rel + "/" + name;
    bool is_dir = is_real_dir(fd, entry);
    // Tested before the name is matched, so a fenced folder is neither reported nor entered.
    if (is_dir && root.hides(fd, entry->d_name)) continue;
    // query must already be lowered. It is compared with the last name, not the path, so a query
    // holding a slash finds nothing; an empty one matches at position 0 of each name.
    if (util::to_lower_full(name).find(query) != std::string::npos)
      matches.push_back({{"is_dir", is_dir}, {"path", util::to_utf8_lossy(path)}});
    if (!is_dir) continue;
    // Each level keeps its own descriptor open until its subfolders are done, so a tree n folders
    // deep holds n at once. A folder that fails to open is skipped, though it may already be among
    // the matches.
    int sub = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) walk_matches(sub, path, query, root, matches);
  }
}

}  // namespace

namespace {

// Reads the whole file and closes fd.
std::expected<std::string, ToolError> read_utf8_fd(int fd) {
  auto text = core::read_fd_to_end(fd);
  if (!text) return std::unexpected(ToolError::execution(text.error()));
  // Bad bytes are refused, not replaced: fs_patch writes back the text it reads, and a lossy copy
  // would damage parts no edit touched.
  if (!util::is_valid_utf8(*text)) return std::unexpected(ToolError::execution(kInvalidUtf8Text));
  return std::move(*text);
}

// Read through a handle opened beneath the root, so a folder swapped for a
// link after the check cannot lead the read out of the project.
std::expected<std::string, ToolError> read_utf8_beneath(const fs::path& root, const fs::path& path) {
  PNK_TRY(auto opened, open_input(root, path));
  // release() gives up ownership because read_utf8_fd closes the descriptor; otherwise it would be
  // closed twice.
  return read_utf8_fd(opened.release());
}

}  // namespace

// Opens the path as given, with no root to hold it to, unlike the project variant below.
std::expected<std::string, ToolError> read_utf8_file(const fs::path& path) {
  auto opened = core::open_regular_file(path);
  if (!opened) return std::unexpected(ToolError::execution(opened.error()));
  return read_utf8_fd(opened->release());
}

std::expected<std::string, ToolError> read_utf8_project_file(const fs::path& root, const fs::path& path) {
  return read_utf8_beneath(root, path);
}

std::expected<void, ToolError> write_text_file(const fs::path& root, const fs::path& path, std::string_view text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = core::write_project_file(root, path, bytes, core::WriteMode::Replace);
  if (written) return {};
  return std::unexpected(write_failure(written.error()));
}

ToolResult fs_list(const ToolContext& ctx, json args) {
  const json& a = as_object(args);
  std::string path = ".";
  // A missing or non-string path is no error here: {"path": 5} lists the root just as {} does.
  if (auto it = a.find("path"); it != a.end() && it->is_string()) path = it->get<std::string>();
  auto dir = ctx.read_path(path);
  if (!dir) return std::unexpected(sandbox_error(dir.error()));

  PNK_TRY(auto opened, open_input(ctx.project_root, *dir, O_RDONLY | O_DIRECTORY));
  DirHandle d(::fdopendir(opened.get()));
  if (!d) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
  // Only now does the stream own the descriptor. Releasing before the null check would leak it
  // when fdopendir fails.
  opened.release();
  int fd = ::dirfd(d.get());
  const auto fences = core::current_fences();
  json entries = json::array();
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because the calls further down may set it.
    errno = 0;
    dirent* entry = ::readdir(d.get());
    if (!entry) {
      // A failure part way drops the entries gathered so far, whereas the search keeps what it
      // found.
      if (errno != 0) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
      break;
    }
    if (is_unlisted_entry(fd, entry->d_name)) continue;
    bool is_dir = is_real_dir(fd, entry);
    if (is_dir && fences.holds_at(fd, entry->d_name)) continue;
    // File names may be any bytes, but JSON text must be UTF-8 to be serialised. A name changed
    // here may not open if it is sent back as a path.
    entries.push_back({{"is_dir", is_dir}, {"name", util::to_utf8_lossy(entry->d_name)}});
  }
  return json{{"entries", std::move(entries)}};
}

ToolResult fs_read(const ToolContext& ctx, json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  auto is_agents_md = is_agents_md_path(ctx, path);
  if (!is_agents_md) return std::unexpected(sandbox_error(is_agents_md.error()));

  if (*is_agents_md) {
    // Resolved as a write target, so that a file not yet created can still get a path and be
    // answered with exists:false.
    auto target = ctx.write_path(path);
    if (!target) return std::unexpected(sandbox_error(target.error()));
    struct stat st;
    // stat follows links, and only a regular file counts as existing; a folder of this name gives
    // exists:false.
    if (::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      PNK_TRY(std::string content, read_utf8_beneath(ctx.project_root, *target));
      return json{{"content", std::move(content)}, {"exists", true}};
    }
    return json{{"content", ""}, {"exists", false}, {"info", "AGENTS.md 尚未创建，属正常情况"}};
  }

  auto file = ctx.read_path(path);
  if (!file) return std::unexpected(sandbox_error(file.error()));
  PNK_TRY(std::string content, read_utf8_beneath(ctx.project_root, *file));
  return json{{"content", std::move(content)}};
}

ToolResult fs_write(const ToolContext& ctx, json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  PNK_TRY(std::string content, required_str_arg(args, "content"));
  // The guard sees the full new content here, while fs_patch can only pass nullopt at this point
  // and checks the size later.
  auto allowed =
      guard_agents_md_write(ctx, path, content);
  if (!allowed) return std::unexpected(ToolError::invalid_args(allowed.error()));

  auto target = ctx.write_path(path);
  if (!target) return std::unexpected(sandbox_error(target.error()));
  PNK_TRY_VOID(write_text_file(ctx.project_root, *target, content));
  // Reports the path as asked for, joined to the root, not the resolved target; the two differ
  // when a link is involved.
  return json{{"written", util::to_utf8_lossy((ctx.project_root / path).native())}};
}

ToolResult fs_search(const ToolContext& ctx, json args) {
  PNK_TRY(std::string query, required_str_arg(args, "query"));
  std::string lowered = util::to_lower_full(query);

  json matches = json::array();
  // The root comes first, under its own folder name and an empty path.
  fs::path root = ctx.project_root;
  // "/work/demo/" has an empty last component, so its parent "/work/demo" is used, which gives the
  // name "demo" to match.
  if (!root.has_filename()) root = root.parent_path();
  struct stat st;
  // lstat does not follow links, so a root that is itself a link is reported with is_dir false,
  // yet the open below still enters it.
  bool root_is_dir = ::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (util::to_lower_full(root.filename().native()).find(lowered) != std::string::npos)
    matches.push_back({{"is_dir", root_is_dir}, {"path", ""}});
  SearchRoot search_root;
  // If the root cannot be opened, the result is just the root's own match, if any, and not an
  // error.
  if (int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0)
    walk_matches(fd, "", lowered, search_root, matches);
  return json{{"matches", std::move(matches)}};
}

ToolSpec fs_list_spec() {
  // path is left out of "required" because fs_list falls back to the root. With no plan function,
  // plan_tool_io yields an empty plan and the handler resolves the path itself.
  json params = {{"type", "object"}, {"properties", {{"path", text_spec("Relative path, default '.'")}}}};
  return {.name = "fs_list",
          .label = "列出目录",
          .description = "List files and directories under a project-relative path",
          .parameters = std::move(params),
          .handler = fs_list};
}

ToolSpec fs_read_spec() {
  json params = {{"type", "object"}, {"properties", {{"path", text_spec()}}}, {"required", json::array({"path"})}};
  // The plan function resolves path as a read, and the handler's ctx.read_path can reuse that
  // resolution.
  return {.name = "fs_read",
          .label = "读取文件",
          .description = "Read a UTF-8 text file inside the project. Reading missing AGENTS.md returns exists:false (not an error).",
          .parameters = std::move(params),
          .handler = fs_read,
          .plan = plan_read_path};
}

ToolSpec fs_write_spec() {
  json params = {{"type", "object"},
                 {"properties", {{"path", text_spec()}, {"content", text_spec()}}},
                 {"required", json::array({"path", "content"})}};
  // The plan records the target as a write, which also runs the AGENTS.md check on the resolved
  // file, not just on the path text.
  return {.name = "fs_write",
          .label = "写入文件",
          .description = "Write UTF-8 text to a file inside the project",
          .parameters = std::move(params),
          .handler = fs_write,
          .plan = plan_write_path,
          .changed_paths = changed_arg_path};
}

ToolSpec fs_search_spec() {
  json params = {{"type", "object"}, {"properties", {{"query", text_spec()}}}, {"required", json::array({"query"})}};
  return {.name = "fs_search",
          .label = "搜索文件",
          .description = "Search for files by name substring inside the project",
          .parameters = std::move(params),
          .handler = fs_search};
}

}  // namespace pennorak::tools
