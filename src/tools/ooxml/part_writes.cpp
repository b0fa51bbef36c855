#include "tools/ooxml/part_writes.h"

#include <system_error>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "tools/ooxml/validate/package_walk.h"

namespace pennorak::tools::ooxml {
namespace fs = std::filesystem;

TextResult<std::pair<std::string, bool>> read_or_template(const fs::path& path, std::string_view templ) {
  PNK_TRY(auto text, read_if_exists(path));
  if (text) return std::pair{std::move(*text), true};
  return std::pair{std::string(templ), false};
}

TextResult<std::optional<std::string>> read_if_exists(const fs::path& path) {
  std::error_code ec;
  bool present = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(core::os_error_text(ec.value()));
  if (!present) return std::optional<std::string>{};
  PNK_TRY(std::string text, read_utf8_file(path));
  return std::optional<std::string>{std::move(text)};
}

TextResult<void> write_creating_dirs(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::path folder = fs::absolute(path, ec).parent_path();
  if (!ec) fs::create_directories(folder, ec);
  if (!ec) folder = fs::canonical(folder, ec);
  if (ec) return std::unexpected(core::os_error_text(ec.value()));
  // Bounded by the part's own folder: a part named by a link leading
  // elsewhere is refused, and the part is replaced only when complete.
  auto pending = core::PendingFile::create(folder, folder / path.filename());
  if (!pending) return std::unexpected(pending.error().text());
  if (auto w = pending->write_all(content); !w) return std::unexpected(w.error().text());
  if (auto done = pending->commit(); !done) return std::unexpected(done.error().text());
  return {};
}

TextResult<void> write_with_rollback(const std::vector<PendingWrite>& writes) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto written = write_creating_dirs(writes[i].path, writes[i].content);
    if (written) continue;
    // The failed write may have left its own file half written: undo it too.
    for (std::size_t j = i + 1; j-- > 0;) {
      const PendingWrite& w = writes[j];
      if (w.previous) {
        (void)write_creating_dirs(w.path, *w.previous);
      } else {
        std::error_code ec;
        fs::remove(w.path, ec);
      }
    }
    return written;
  }
  return {};
}

}  // namespace pennorak::tools::ooxml
