#include "tools/ooxml/validate/package_walk.h"

#include "core/file_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/sandbox.h"
#include "util/unicode.h"

namespace pennorak::tools::ooxml {
namespace fs = std::filesystem;
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string io_text(const fs::path& p, int err) {
  return "IO error for operation on " + p.string() + ": " + core::os_error_text(err);
}

// False when the walk must stop; `stopped` holds the error text then.
bool walk_dir(const fs::path& dir, const std::string& rel, const std::function<bool(const WalkEntry&)>& visit,
              const std::function<bool(const std::string&)>& on_error, std::optional<std::string>& stopped) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    std::string t = io_text(dir, errno);
    if (on_error(t)) return true;
    stopped = t;
    return false;
  }
  int fd = ::dirfd(d.get());
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) {
        std::string t = io_text(dir, errno);
        if (on_error(t)) return true;
        stopped = t;
        return false;
      }
      return true;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry entry;
    entry.path = dir / e->d_name;
    entry.rel = (rel.empty() ? "" : rel + "/") + util::to_utf8_lossy(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        std::string t = io_text(entry.path, errno);
        if (on_error(t)) continue;
        stopped = t;
        return false;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    entry.regular_file = type == DT_REG;
    if (!visit(entry)) return false;
    if (type == DT_DIR && !walk_dir(entry.path, entry.rel, visit, on_error, stopped)) return false;
  }
}

}  // namespace

std::expected<void, std::string> walk_package(const fs::path& dir, const std::function<bool(const WalkEntry&)>& visit,
                                              const std::function<bool(const std::string&)>& on_error) {
  std::optional<std::string> stopped;
  walk_dir(dir, "", visit, on_error, stopped);
  if (stopped) return std::unexpected(*stopped);
  return {};
}

std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
  auto out = core::read_whole_file(path);
  if (out && !util::is_valid_utf8(*out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

std::optional<std::string> read_optional_part(const fs::path& path) {
  auto r = read_utf8_file(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace pennorak::tools::ooxml
