#include "tools/ooxml/unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "core/store/unpacked_folders.h"
#include "tools/io_plan.h"
#include "tools/ooxml/zip_archive.h"
#include "util/charset.h"
#include "util/unicode.h"
#include "util/write_all.h"

namespace pennorak::tools::ooxml {
namespace fs = std::filesystem;
namespace {

ToolError exec(std::string text) { return ToolError::execution(std::move(text)); }

// No root, drive or other prefix and no ".." component.
bool stays_inside(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

bool is_text_entry(std::string_view name) { return name.ends_with(".xml") || name.ends_with(".rels"); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::expected<void, std::string> write_fd(int fd, std::string_view bytes) {
  if (auto w = util::write_all(fd, bytes); !w) return std::unexpected(core::os_error_text(w.error()));
  return {};
}

// Opens the folder `rel` below the open folder `base`, making missing
// folders; never through a link.
int open_subfolder(int base, std::string_view rel) {
  int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  std::size_t i = 0;
  while (fd >= 0 && i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string name(rel.substr(i, j - i));
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      ::close(fd);
      return -1;
    }
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Creates the entry's file below the open folder `base`.
int create_file(int base, std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  std::string file(slash == std::string_view::npos ? name : name.substr(slash + 1));
  core::FileHandle dir(open_subfolder(base, folder));
  if (dir.get() < 0) return -1;
  return ::openat(dir.get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool has_unpack_marker(const fs::path& folder) {
  struct stat st;
  return ::lstat((folder / std::string(kUnpackMarker)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder `name` of `dir` ("" for dir itself), not through a link, as
// the store records it under `path`.
std::optional<core::UnpackedFolder> folder_identity_at(int dir, const char* name, const fs::path& path) {
  core::FileHandle fd(*name ? ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : ::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  struct statx sx;
  if (fd.get() < 0 || ::statx(fd.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME | STATX_CTIME, &sx) != 0)
    return std::nullopt;
  core::UnpackedFolder id;
  id.path = path.string();
  id.device = static_cast<std::int64_t>(::makedev(sx.stx_dev_major, sx.stx_dev_minor));
  id.inode = static_cast<std::int64_t>(sx.stx_ino);
  auto ns = [](const struct statx_timestamp& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  if (sx.stx_mask & STATX_BTIME) id.birth_ns = ns(sx.stx_btime);
  if (id.birth_ns != 0) return id;
  // Without a birth time (small inodes, some network file systems): the
  // change time and the inode's generation tell a new folder from ours.
  if (sx.stx_mask & STATX_CTIME) id.changed_ns = ns(sx.stx_ctime);
  unsigned int generation = 0;
  if (::ioctl(fd.get(), FS_IOC_GETVERSION, &generation) == 0) id.generation = generation;
  return id;
}

// The folder at `path` (`fd` open on it, or -1 to look it up by path, not
// through a link) as the store records it.
std::optional<core::UnpackedFolder> folder_identity(int fd, const fs::path& path) {
  return fd >= 0 ? folder_identity_at(fd, "", path) : folder_identity_at(AT_FDCWD, path.c_str(), path);
}

// The same inode, and the same folder on it as far as the inode tells.
bool same_inode(const core::UnpackedFolder& a, const core::UnpackedFolder& b) {
  return a.device == b.device && a.inode == b.inode && a.birth_ns == b.birth_ns && a.generation == b.generation;
}

bool same_folder(const core::UnpackedFolder& a, const core::UnpackedFolder& b) {
  return core::tells_new_folder_apart(a) && same_inode(a, b) && a.changed_ns == b.changed_ns;
}

// Whether entry name of folder dir is a folder with nothing in it.
bool folder_is_empty_at(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

std::string held_fence_text(const fs::path& target) {
  return "out_dir " + target.string() + " holds the program's data folder and will not be emptied; choose another folder";
}

// An entry is made where the project's own writes could make it: no name of
// the program's own, nothing in or making a fenced folder.
std::expected<void, ToolError> check_entry_name(const fs::path& root, const fs::path& target, const std::string& name) {
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    if (util::is_reserved_name(std::string_view(name).substr(i, j - i)))
      return std::unexpected(exec("entry " + util::to_utf8_lossy(name) + ": " + core::SandboxError::invalid().text()));
    i = j + 1;
  }
  std::string file = name;
  while (file.ends_with('/')) file.pop_back();
  if (file.empty()) return {};
  if (auto judged = core::resolve_write_path(root, (target / file).native()); !judged)
    return std::unexpected(exec("entry " + util::to_utf8_lossy(name) + ": " + judged.error().text()));
  return {};
}

std::expected<bool, std::string> recorded(const core::StoreHandle& records, const fs::path& target) {
  if (!records) return false;
  auto id = folder_identity(-1, target);
  if (!id) return false;
  auto guard = records->lock();
  if (!guard) return std::unexpected(guard.error());
  auto found = core::is_recorded_unpacked_folder(**guard, *id);
  if (!found) return std::unexpected(found.error().text());
  return *found;
}

// The target may be emptied: missing, an empty folder, or the very folder
// an earlier unpack filled, as the store records (that folder is given);
// never one that holds the source.
std::expected<std::optional<core::UnpackedFolder>, ToolError> check_target(const fs::path& source, const fs::path& target,
                                            const core::StoreHandle& records) {
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (!fs::is_directory(st))
    return std::unexpected(exec("out_dir " + target.string() + " exists and is not a folder; choose a new folder"));
  fs::path canon_target = fs::canonical(target, ec);
  fs::path canon_source = fs::canonical(source, ec);
  if (!ec && core::lies_within(canon_target, canon_source))
    return std::unexpected(
        exec("out_dir " + target.string() + " holds the source package and will not be emptied; choose another folder"));
  // Emptying it would take the program's data folder (the keys) with it.
  if (core::current_fences().holds_within(AT_FDCWD, target.c_str()))
    return std::unexpected(exec(held_fence_text(target)));
  if (fs::is_empty(target, ec)) return std::nullopt;
  auto made = recorded(records, target);
  if (!made) return std::unexpected(exec("out_dir " + target.string() + ": " + made.error()));
  if (*made) return folder_identity(-1, target);
  // The marker alone is no proof: anything may have written it.
  if (has_unpack_marker(target))
    return std::unexpected(exec("out_dir " + target.string() +
                                " holds an unpack marker but there is no record of this program unpacking into it, "
                                "so it will not be emptied; choose an empty or new out_dir, or remove the folder "
                                "yourself first"));
  return std::unexpected(exec("out_dir " + target.string() +
                              " is not empty and does not hold an unpacked package; choose an empty or new out_dir"));
}

}  // namespace

std::expected<std::uint64_t, ToolError> unpack_package(const fs::path& root, const fs::path& source,
                                                       const fs::path& target,
                                                       bool escape_quotes, const UnpackLimits& limits,
                                                       const util::CancelFlag& cancel,
                                                       const core::StoreHandle& records) {
  std::string ext_text = source.extension().string();
  if (!ext_text.empty() && util::is_valid_utf8(ext_text) &&
      legacy_ooxml_extension(std::string_view(ext_text).substr(1)))
    return std::unexpected(ToolError::invalid_args("旧格式不支持解包编辑，请先使用 office_convert 转为 .docx/.pptx/.xlsx"));

  auto replaceable = check_target(source, target, records);
  if (!replaceable) return std::unexpected(replaceable.error());

  // The archive is read and judged before the target is touched, so a bad
  // source never costs an earlier unpack.
  auto opened = core::open_beneath(root, source, O_RDONLY);
  if (!opened) return std::unexpected(exec("open " + source.string() + ": " + opened.error().text()));
  int fd = opened->release();
  // Parts go to disk one at a time, so only the total bounds what is read.
  PackageLimits open_limits = limits;
  open_limits.max_read_bytes = limits.max_total_bytes;
  auto zip = ZipReader::from_fd(fd, open_limits);
  if (!zip) return std::unexpected(exec(zip.error()));
  const std::uint64_t count = zip->size();
  std::vector<ZipEntryInfo> infos;
  infos.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = zip->info(i);
    if (!info) return std::unexpected(exec(info.error()));
    if (!stays_inside(info->name))
      return std::unexpected(exec("entry " + util::to_utf8_lossy(info->name) + " would be written outside the target folder"));
    if (info->symlink)
      return std::unexpected(exec("entry " + util::to_utf8_lossy(info->name) + " is a symbolic link; links are not unpacked"));
    if (auto named = check_entry_name(root, target, info->name); !named) return std::unexpected(named.error());
    infos.push_back(std::move(*info));
  }

  // Filled beside the target and swapped in only once the whole archive was
  // read, so a damaged one leaves the earlier folder as it was.
  if (auto made = core::create_project_dirs(root, target.parent_path()); !made)
    return std::unexpected(exec("mkdir " + target.parent_path().string() + ": " + made.error().text()));
  auto pending = core::PendingFile::beside(root, target, util::EntryKind::Folder);
  if (!pending) return std::unexpected(exec("mkdir " + target.string() + ": " + pending.error().text()));
  const int base = pending->fd();

  for (std::uint64_t i = 0; i < count; ++i) {
    if (cancel && cancel->is_cancelled()) return std::unexpected(exec("cancelled"));
    const ZipEntryInfo& info = infos[i];
    if (info.name.ends_with('/')) continue;
    const fs::path file = target / info.name;
    if (is_text_entry(info.name)) {
      auto bytes = zip->read_all(i);
      if (!bytes) return std::unexpected(exec("read entry " + util::to_utf8_lossy(info.name) + ": " + bytes.error()));
      // Written as they are: a part that is not text is refused by whoever
      // reads it, with the readers' text, and none of its bytes is
      // replaced here; UTF-16 stays UTF-16.
      std::string text = std::move(*bytes);
      if (escape_quotes && info.name.find("document.xml") != std::string::npos &&
          util::part_form(text).encoding == util::PartForm::Encoding::Utf8 && util::is_valid_utf8(text)) {
        replace_all(text, "\u2019", "&#x2019;");
        replace_all(text, "\u2018", "&#x2018;");
        replace_all(text, "\u201C", "&#x201C;");
        replace_all(text, "\u201D", "&#x201D;");
      }
      core::FileHandle out(create_file(base, info.name));
      if (out.get() < 0) return std::unexpected(exec("write " + file.string() + ": " + core::os_error_text(errno)));
      auto w = write_fd(out.get(), text);
      if (!w) return std::unexpected(exec("write " + file.string() + ": " + w.error()));
      continue;
    }
    core::FileHandle out(create_file(base, info.name));
    if (out.get() < 0) return std::unexpected(exec("create " + file.string() + ": " + core::os_error_text(errno)));
    auto copied = zip->read(i, [&](std::string_view chunk) { return write_fd(out.get(), chunk); });
    if (!copied) return std::unexpected(exec("copy " + file.string() + ": " + copied.error()));
  }
  core::FileHandle marker(::openat(base, std::string(kUnpackMarker).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (marker.get() < 0) return std::unexpected(exec("write " + target.string() + ": " + core::os_error_text(errno)));
  if (auto w = write_fd(marker.get(), "unpacked by Pennorak; this folder is replaced by the next unpack\n"); !w)
    return std::unexpected(exec("write " + target.string() + ": " + w.error()));
  // The folder's identity is taken once it stands at the target (a rename
  // moves its change time on), through a handle of its own.
  core::FileHandle filled(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  // The folder checked at the start may have been swapped for another while
  // the parts were written: only that one, or an empty one, is removed. Its
  // change time is compared before the exchange, which moves it on.
  const auto& was = *replaceable;
  std::optional<core::UnpackedFolder> still;
  if (was) still = folder_identity(-1, target);
  const bool still_ours = was && still && same_folder(*was, *still);
  bool held_fence = false;
  auto may_replace = [&](int dir, const std::string& name) {
    if (core::current_fences().holds_within(dir, name.c_str())) {
      held_fence = true;
      return false;
    }
    auto now = folder_identity_at(dir, name.c_str(), target);
    if (still_ours && now && same_inode(*was, *now)) return true;
    return folder_is_empty_at(dir, name);
  };
  if (auto done = pending->commit(core::WriteMode::Replace, may_replace); !done) {
    if (held_fence) return std::unexpected(exec(held_fence_text(target)));
    if (done.error() == core::SandboxError::io(EBUSY))
      return std::unexpected(exec("out_dir " + target.string() +
                                  " was replaced by another folder during the unpack; it was left as it is"));
    return std::unexpected(exec("rename " + target.string() + ": " + done.error().text()));
  }
  // Without the record the folder is only refused by the next unpack (whose
  // text says what to do), so a failure to record does not fail this one.
  auto made = filled.get() >= 0 ? folder_identity(filled.get(), target) : std::nullopt;
  if (records && made) {
    if (auto guard = records->lock()) (void)core::record_unpacked_folder(**guard, *made);
  }
  return count;
}

}  // namespace pennorak::tools::ooxml
