/*
 * Works out an entry's path relative to the project root and collects the font folders that exist.
 * The path part compares components only and never touches the disk, while the font part reads
 * environment variables and the file system anew on each call.
 */
#include "tools/export/typst_export/environment.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "util/unicode.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty value names no folder.
  if (!v || !*v || !util::is_valid_utf8(v)) return std::nullopt;
  return fs::path(v);
}

}  // namespace

std::expected<std::string, std::string> typst_entry_vpath(const fs::path& root, const fs::path& entry) {
  // A trailing separator would give an empty last component.
  fs::path base = root.has_filename() ? root : root.parent_path();
  auto r = base.begin();
  auto e = entry.begin();
  for (; r != base.end(); ++r, ++e) {
    // Comparing whole components keeps "/work/app" from passing as a prefix of "/work/app2/a.typ".
    // Nothing is resolved, so both paths must be spelled alike.
    if (e == entry.end() || *r != *e) {
      return std::unexpected("入口文件不在沙箱根目录下: " + util::to_utf8_lossy(entry.native()));
    }
  }
  fs::path rel;
  for (; e != entry.end(); ++e) rel /= *e;
  std::string text = util::to_utf8_lossy(rel.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::vector<fs::path> typst_font_folders() {
  std::vector<fs::path> candidates;
  if (auto dir = env_path("PENNORAK_FONTS_DIR")) candidates.push_back(*dir);
  std::error_code ec;
  // Where this link cannot be read, the folders relative to the executable are skipped and the
  // others still count.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    fs::path folder = exe.parent_path();
    candidates.push_back(folder / "fonts");
    fs::path grand = folder.parent_path();
    if (grand.filename() == "Contents") candidates.push_back(grand / "Resources" / "fonts");
  }
  if (auto src = env_path("PENNORAK_SOURCE_DIR")) candidates.push_back(*src / "fonts");

  std::vector<fs::path> out;
  // Candidate order is kept, and a missing or unreadable folder is dropped without an error.
  for (auto& c : candidates) {
    std::error_code sec;
    if (!c.empty() && fs::is_directory(c, sec)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace pennorak::tools
