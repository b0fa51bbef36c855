/*
 * Reads parts of an unpacked package from disk and writes them back beneath a root folder. Reading
 * tells a missing file from one that cannot be read, so a caller can start from a template only in
 * the first case. Each single write goes through write_creating_dirs. write_with_rollback calls it
 * for a list in order and, on a failure, uses it again to put the earlier contents back.
 */
#include "tools/ooxml/part_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <system_error>

#include "core/sandbox.h"
#include "tools/ooxml/validate/package_walk.h"

namespace pennorak::tools::ooxml {
namespace fs = std::filesystem;

TextResult<std::pair<PartRead, bool>> read_or_template(const fs::path& path, std::string_view templ) {
  // Only a missing file leads to the template; a failed read returns here, so an unreadable part
  // is not taken for a new one.
  PNK_TRY(auto part, read_if_exists(path));
  if (part) return std::pair{std::move(*part), true};
  return std::pair{PartRead{std::string(templ), {}}, false};
}

TextResult<std::optional<PartRead>> read_if_exists(const fs::path& path) {
  std::error_code ec;
  // The status is that of the link itself, so a dangling link counts as present and goes on to the
  // read.
  bool present = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(core::os_error_text(ec.value()));
  if (!present) return std::optional<PartRead>{};
  PNK_TRY(PartRead part, read_part_file(path));
  return std::optional<PartRead>{std::move(part)};
}

TextResult<void> write_creating_dirs(const fs::path& root, const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::unexpected(core::os_error_text(ec.value()));
  // The part is replaced only when complete.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  if (auto w = core::write_project_file(base, path, bytes, core::WriteMode::Replace); !w)
    return std::unexpected(w.error().text());
  return {};
}

namespace {

// Removes a file without following a link out of root on the way to it.
void remove_beneath(const fs::path& root, const fs::path& path) {
  // If the folder cannot be opened, nothing is removed and nothing reported.
  auto dir = core::open_beneath(root, path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (dir) ::unlinkat(dir->get(), path.filename().c_str(), 0);
}

}  // namespace

TextResult<void> write_with_rollback(const fs::path& root, const std::vector<PendingWrite>& writes) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto written = write_creating_dirs(root, writes[i].path, util::encode_part(writes[i].content, writes[i].form));
    if (written) continue;
    // The failed write may have left its own file half written: undo it too.
    for (std::size_t j = i + 1; j-- > 0;) {
      // Undone from the newest back: when the third write fails, j runs 2, 1, 0. A path listed
      // twice thus ends with the content its first entry recorded.
      const PendingWrite& w = writes[j];
      if (w.previous) {
        (void)write_creating_dirs(root, w.path, util::encode_part(*w.previous, w.form));
      } else {
        remove_beneath(root, w.path);
      }
    }
    return written;
  }
  return {};
}

}  // namespace pennorak::tools::ooxml
