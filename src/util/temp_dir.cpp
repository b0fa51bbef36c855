/*
 * Claims a fresh temporary folder or file under a generated name and, for TempDir and TempFile,
 * deletes it on destruction. Both kinds go through make_fresh, where the create call itself finds
 * out whether a name is taken. An empty path marks an object with nothing to delete, as after
 * default construction or a move.
 */
#include "util/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pennorak::util {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Makes a fresh entry of the kind in parent with make(path), trying other
// names while one is taken.
template <typename Make>
std::expected<fs::path, std::error_code> make_fresh(const fs::path& parent, const TempKind& kind, Make make) {
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(last_error());
  auto where = folder_id(dir);
  ::close(dir);
  if (!where) return std::unexpected(last_error());
  for (int attempt = 0;; ++attempt) {
    auto name = temp_name(*where, kind, owner_tag());
    if (!name) return std::unexpected(name.error());
    fs::path path = parent / *name;
    if (make(path)) return path;
    // make must leave its errno in place. Only EEXIST leads to another name; attempt starts at 0,
    // so the 101st collision gives up.
    if (errno != EEXIST || attempt >= 100) return std::unexpected(last_error());
  }
}

}  // namespace

std::expected<TempDir, std::error_code> TempDir::create(const TempKind& kind) {
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  return create(parent, kind);
}

std::expected<TempDir, std::error_code> TempDir::create(const fs::path& parent, const TempKind& kind) {
  if (kind.entry != EntryKind::Folder) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto path = make_fresh(parent, kind, [](const fs::path& p) { return ::mkdir(p.c_str(), 0700) == 0; });
  if (!path) return std::unexpected(path.error());
  TempDir d;
  d.path_ = std::move(*path);
  return d;
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    // Takes over the current folder and removes it when this block ends, after path_ has its new
    // value.
    TempDir old(std::move(*this));
    path_ = std::move(o.path_);
    // A moved-from path has no promised value, so it is cleared; otherwise o's destructor could
    // delete the folder now held here.
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::expected<fs::path, std::error_code> create_temp_file(const TempKind& kind) {
  if (kind.entry != EntryKind::File) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  return make_fresh(dir, kind, [](const fs::path& p) {
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

std::expected<TempFile, std::error_code> TempFile::create(const TempKind& kind) {
  auto path = create_temp_file(kind);
  if (!path) return std::unexpected(path.error());
  TempFile f;
  f.path_ = std::move(*path);
  return f;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace pennorak::util
