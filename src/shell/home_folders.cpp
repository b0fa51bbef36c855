/*
 * Resolves a requested folder to its real path, lists the plain subfolders in it and turns the
 * result into JSON. Both home and the request are made canonical first, since the containment test
 * compares path text only and would be misled by links or ".." left in either.
 */
#include "shell/home_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "util/json_write.h"

namespace pennorak::shell {
namespace fs = std::filesystem;

namespace {

// Textual comparison by path component, so both sides must already be normalised. With root
// /home/u, /home/u/a gives "a" and is inside, while /home/u2 gives "../u2" and is outside although
// the strings share a prefix.
bool inside(const fs::path& canon, const fs::path& root) {
  auto rel = canon.lexically_relative(root);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return *rel.begin() != "..";
}

}  // namespace

std::expected<HomeFolderListing, HomeFolderError> list_home_folders(const fs::path& home, std::string_view requested) {
  using K = HomeFolderError::Kind;
  std::error_code ec;
  const fs::path root = fs::canonical(home, ec);
  if (ec || root.empty()) return std::unexpected(HomeFolderError{K::NotFound, "the home folder is not available"});
  fs::path want = requested.empty() ? root : fs::path(requested);
  if (!want.is_absolute()) return std::unexpected(HomeFolderError{K::Outside, "path must be absolute"});
  const fs::path canon = fs::canonical(want, ec);
  // A missing folder outside home is refused like an existing one.
  if (ec && !inside(want.lexically_normal(), root))
    return std::unexpected(HomeFolderError{K::Outside, "path is outside the home folder"});
  if (ec) return std::unexpected(HomeFolderError{K::NotFound, "folder not found"});
  if (!inside(canon, root)) return std::unexpected(HomeFolderError{K::Outside, "path is outside the home folder"});

  DIR* dir = ::opendir(canon.c_str());
  if (!dir) return std::unexpected(HomeFolderError{K::NotFound, "folder not found"});
  HomeFolderListing out;
  out.path = canon.string();
  out.home = root.string();
  if (canon != root) out.parent = canon.parent_path().string();
  const int fd = ::dirfd(dir);
  std::size_t seen = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // Every entry without a leading dot counts, files included, so this bounds the stat calls
    // rather than the folders returned.
    if (++seen > kHomeFolderListLimit) break;
    struct stat st {};
    // Without the no-follow flag a link to a directory would pass as a folder; with it the link
    // itself is examined and dropped.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.folders.push_back(HomeFolder{e->d_name, (canon / e->d_name).string()});
  }
  ::closedir(dir);
  // readdir promises no order.
  std::ranges::sort(out.folders, {}, &HomeFolder::name);
  return out;
}

std::string home_folder_listing_json(const HomeFolderListing& listing) {
  std::string out = "{\"path\":" + util::json_string(listing.path) + ",\"parent\":" +
                    (listing.parent ? util::json_string(*listing.parent) : std::string("null")) +
                    ",\"home\":" + util::json_string(listing.home) + ",\"folders\":[";
  for (std::size_t i = 0; i < listing.folders.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":" + util::json_string(listing.folders[i].name) +
           ",\"path\":" + util::json_string(listing.folders[i].path) + "}";
  }
  return out + "]}";
}

}  // namespace pennorak::shell
