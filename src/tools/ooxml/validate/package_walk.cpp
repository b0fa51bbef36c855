/*
 * Lists an unpacked folder by recursing over directory streams, and reads single part files whole
 * under a size cap. walk_package starts walk_dir at the folder; each level hands its entries to
 * the caller's visit and its failures to on_error, and one shared slot carries out the text of an
 * error that ended the walk. read_part_file does the reading and decoding, and the two readers
 * after it narrow its result to the text, or to the text or nothing.
 */
#include "tools/ooxml/validate/package_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/ooxml/zip_archive.h"
#include "util/charset.h"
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
    // Going on after a failed open counts as a finished folder: whatever lies below it is skipped
    // and the parent's loop continues.
    if (on_error(t)) return true;
    stopped = t;
    return false;
  }
  int fd = ::dirfd(d.get());
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells the two apart, so
    // it has to be cleared before each call.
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
    // Some file systems leave the type unset. The stat then supplies it without following links,
    // so a link to a folder stays a link and is not descended into.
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
  // A stop asked for by visit leaves this empty and so counts as success; only an error that
  // on_error refused to pass over becomes a failure.
  if (stopped) return std::unexpected(*stopped);
  return {};
}

std::expected<util::DecodedPart, std::string> read_part_file(const fs::path& path) {
  // A part of an unpacked folder is held to the bound of a part read from
  // an archive; reading stops there, whatever the file claims to be.
  const std::uint64_t cap = PackageLimits{}.max_part_bytes;
  auto opened = core::open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(core::os_error_text(errno));
  auto too_big = [&] {
    return std::unexpected(path.string() + " is larger than the limit of " + std::to_string(cap) + " bytes for one part");
  };
  if (static_cast<std::uint64_t>(st.st_size) > cap) return too_big();
  std::expected<std::string, std::string> out{std::string()};
  out->reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::os_error_text(errno));
    }
    if (n == 0) break;
    // The size from fstat is only a first estimate, since a file can grow while it is read. The
    // running total is checked before each append, so the text never exceeds the cap; exactly cap
    // bytes still pass.
    if (out->size() + static_cast<std::size_t>(n) > cap) return too_big();
    out->append(buf, static_cast<std::size_t>(n));
  }
  return util::decode_part(std::move(*out));
}

std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
  auto part = read_part_file(path);
  if (!part) return std::unexpected(std::move(part.error()));
  return std::move(part->text);
}

std::optional<std::string> read_optional_part(const fs::path& path) {
  auto r = read_utf8_file(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace pennorak::tools::ooxml
