/*
 * Builds a ZIP package from a folder of parts, holding only a few compressed pieces in memory.
 * pack_package lists the folder, validates it, sorts the entries, then has write_zip_streamed pull
 * deflated pieces through PieceDeflater::next into a pending file, which is reopened and checked
 * before it is committed. An entry's index after sorting is the part number shared by the names,
 * the pieces and the open files, so the entries must not change once the deflater exists. Pieces
 * are deflated side by side in batches but handed out strictly in order.
 */
#include "tools/ooxml/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "core/atomic_write.h"
#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/ooxml/deflate_stretches.h"
#include "tools/ooxml/main_part.h"
#include "core/work_pool.h"
#include "tools/ooxml/unpack.h"
#include "tools/ooxml/validate/mod.h"
#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/xlsx_check.h"
#include "util/read_all_at.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools::ooxml {
namespace fs = std::filesystem;
namespace {

ToolError exec(std::string text) { return ToolError::execution(std::move(text)); }

// The relative path is worked out from the text alone, so a link is named by where it stands and
// not by its target. A backslash inside a file name turns into a folder separator here.
std::string entry_name(const fs::path& root, const fs::path& path) {
  std::string name = util::to_utf8_lossy(path.lexically_relative(root).string());
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Walks depth first and stops at the first error, leaving in out what was found until then. The
// visited set is shared by the whole recursion and holds device and inode, which stay the same
// whichever path leads to a folder.
std::expected<void, ToolError> collect(const fs::path& root, const fs::path& canon_root, const fs::path& current,
                                       std::set<std::pair<dev_t, ino_t>>& visited, std::vector<ZipWriteEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(current, ec);
  if (ec) return std::unexpected(exec(core::os_error_text(ec.value())));
  const core::FileHandle here(::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(exec(core::os_error_text(ec.value())));
    const fs::path path = it->path();
    // The unpack marker and the temporaries of writes are not parts.
    const std::string name = path.filename().native();
    // The marker is skipped only directly in the starting folder; a file of that name deeper down
    // is packed as a part.
    if (util::is_own_entry(here.get(), name) || (current == root && name == kUnpackMarker)) continue;
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0) return std::unexpected(exec(core::os_error_text(errno)));
    struct stat st = lst;
    // lstat shows the link itself. Once its target is known to lie inside the root, stat replaces
    // the result, so the entry is handled as the file or folder it points to.
    if (S_ISLNK(lst.st_mode)) {
      fs::path target = fs::canonical(path, ec);
      if (ec || !core::lies_within(canon_root, target))
        return std::unexpected(exec(entry_name(root, path) + " is a link that leaves the package folder; remove it or "
                                    "put the file itself in the folder"));
      if (::stat(path.c_str(), &st) != 0) return std::unexpected(exec(core::os_error_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      // A link cycle or a second link to one folder is walked once.
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
      if (auto r = collect(root, canon_root, path, visited, out); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      // Files are not checked against visited: one reached by two names is packed under both.
      // Entries that are neither folder nor regular file, such as sockets, are left out without an
      // error.
      out.push_back({entry_name(root, path), path});
    }
  }
  return {};
}

bool is_content_types(const std::string& name) { return name.ends_with("[Content_Types].xml"); }

// Readers open a package at the main part its relationships name: a
// package without one opens nowhere.
std::expected<void, ToolError> check_main_part(const fs::path& folder) {
  auto rels = read_optional_part(folder / std::string(kRootRelsPart));
  // Tested first so that a package whose main part is external gets its own message rather than
  // the one about a missing relationship.
  if (rels && only_external_office_document(*rels)) return std::unexpected(exec(std::string(kExternalMainPart)));
  auto target = rels ? office_document_target(*rels) : std::nullopt;
  if (!target)
    return std::unexpected(exec("_rels/.rels: no officeDocument relationship names the main part; no program can "
                                "open a package without one"));
  if (!package_part_exists(folder, *target))
    return std::unexpected(exec("_rels/.rels: the main part /" + *target + " that the officeDocument relationship "
                                "names is missing"));
  return {};
}

}  // namespace

std::expected<void, ToolError> collect_package_files(const fs::path& root, const fs::path& current,
                                                     std::vector<ZipWriteEntry>& out) {
  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(exec(core::os_error_text(ec.value())));
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st;
  // The starting folder counts as entered, so a link back to it from below does not list its files
  // a second time.
  if (::stat(current.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  return collect(root, canon_root, current, visited, out);
}

void sort_package_entries(std::vector<ZipWriteEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ZipWriteEntry& a, const ZipWriteEntry& b) {
    bool ca = is_content_types(a.name), cb = is_content_types(b.name);
    if (ca != cb) return ca;
    return a.name < b.name;
  });
}

// Every entry's info is read even after the content types are found, so one unreadable entry fails
// the check. The extension comes from as_path because the archive itself still lies at its
// temporary path.
std::expected<void, ToolError> check_package_roundtrip(const fs::path& archive, const fs::path& as_path) {
  auto zip = ZipReader::open(archive);
  if (!zip) return std::unexpected(exec(zip.error()));
  bool found = false;
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    auto info = zip->info(i);
    if (!info) return std::unexpected(exec(info.error()));
    if (util::ascii_iequal(info->name, "[Content_Types].xml")) found = true;
  }
  if (!found) return std::unexpected(exec("roundtrip: missing [Content_Types].xml"));
  if (as_path.extension() == ".xlsx") {
    if (auto r = check_xlsx_workbook(*zip); !r) return std::unexpected(exec("roundtrip xlsx: " + r.error()));
  }
  return {};
}

namespace {

// A stretch of one part: the bytes [begin, end) of the file, the last of
// the part ending its deflate stream.
struct Piece {
  // Index into the sorted entries.
  std::size_t part = 0;
  std::uint64_t begin = 0, end = 0;
  bool last = false;
};

constexpr std::size_t kWindowBytes = 32 << 10;  // what deflate may refer back to

// Window bytes before begin only prime the compressor. begin is 0 just for a part's first piece,
// as deflate() puts earlier bytes in front of each later one.
std::expected<std::string, std::string> deflate_piece(std::string_view window, std::size_t begin, bool last) {
  std::string out;
  if (!deflate_stretch(window, begin, window.size(), last, begin > 0, 6, out))
    return std::unexpected(std::string("Compression failed"));
  return out;
}

// The file, beneath the folder by its link-free path (the walk let only
// links that stay inside through).
std::expected<core::FileHandle, std::string> open_part(const fs::path& canon_folder, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(core::os_error_text(ec.value()));
  auto opened = core::open_beneath(canon_folder, real, O_RDONLY);
  if (!opened) return std::unexpected(opened.error().text());
  return std::move(*opened);
}

// The parts cut into pieces deflated a few at a time, side by side, each
// primed with the bytes before it so that the pieces of a part join into
// one deflate stream: the archive is written as the pieces come, and no
// more than a few pieces are held at once.
class PieceDeflater {
 public:
  // Only sizes are read here; files are opened batch by batch. The arguments are kept as
  // references and must outlive the object.
  PieceDeflater(const fs::path& canon_folder, const std::vector<ZipWriteEntry>& entries, const PackLimits& limits,
                const util::CancelFlag& cancel)
      : canon_folder_(canon_folder), entries_(entries), limits_(limits), cancel_(cancel) {
    // At least one byte, since a step of 0 would never reach the end of a file.
    const std::uint64_t step = std::max<std::size_t>(limits.piece_bytes, 1);
    files_.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      struct stat st;
      // A failed stat counts as size 0. The failure then shows when the part is opened, or as a
      // changed file once the extra byte can be read.
      const std::uint64_t size = ::stat(entries[i].source.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      // With 524288-byte pieces, a file of 1200000 bytes gives [0, 524288), [524288, 1048576) and
      // [1048576, 1200000), the third marked last. An empty file still gets one piece, [0, 0),
      // because its deflate stream needs an end too.
      for (std::uint64_t at = 0;; at += step) {
        const std::uint64_t end = std::min(size, at + step);
        pieces_.push_back({i, at, end, end == size});
        if (end == size) break;
      }
    }
    done_.resize(pieces_.size());
  }

  // Must be called for parts in index order, each until its last piece has come. An empty slot at
  // the cursor starts a new batch: with 8 at once, the first call deflates pieces 0 to 7 and the
  // ninth call 8 to 15.
  std::expected<DeflatedPiece, std::string> next(std::size_t part) {
    if (cancel_ && cancel_->is_cancelled()) return std::unexpected(std::string("cancelled"));
    if (at_ >= pieces_.size() || pieces_[at_].part != part)
      return std::unexpected(entries_[part].name + ": asked for out of order");
    if (!done_[at_]) deflate_from(at_);
    auto piece = std::move(*done_[at_]);
    // Frees the piece's bytes now, which keeps the held results within one batch.
    done_[at_].reset();
    // The part's pieces are all deflated by now, so its descriptor can be closed.
    if (pieces_[at_].last) files_[part] = core::FileHandle();
    ++at_;
    return piece;
  }

 private:
  // The pieces from `first` on, as many as are held at once, deflated side
  // by side.
  void deflate_from(std::size_t first) {
    const std::size_t last = std::min(pieces_.size(), first + std::max<std::size_t>(limits_.pieces_at_once, 1));
    // Files are opened here, before the workers start, because files_, opened_ and open_errors_
    // have no lock and the workers only read them.
    for (std::size_t k = first; k < last; ++k) {
      auto& file = files_[pieces_[k].part];
      // opened_ also remembers failed tries, so a part that could not be opened is not tried again
      // for its later pieces.
      if (file.get() >= 0 || opened_.count(pieces_[k].part)) continue;
      auto opened = open_part(canon_folder_, entries_[pieces_[k].part].source);
      opened_.insert(pieces_[k].part);
      if (opened) file = std::move(*opened);
      else open_errors_[pieces_[k].part] = std::move(opened).error();
    }
    core::parallel_for(last - first, [&](std::size_t k) {
      std::expected<DeflatedPiece, std::string> out = std::unexpected(std::string());
      // Exceptions become the slot's error, so each slot is filled when next() reads it. Every
      // worker writes only its own slot.
      try {
        out = deflate(pieces_[first + k]);
      } catch (const std::exception& e) {
        out = std::unexpected(std::string(e.what()));
      } catch (...) {
        out = std::unexpected(std::string("packing a part failed"));
      }
      done_[first + k] = std::move(out);
    });
  }

  std::expected<DeflatedPiece, std::string> deflate(const Piece& piece) {
    const ZipWriteEntry& entry = entries_[piece.part];
    if (auto it = open_errors_.find(piece.part); it != open_errors_.end()) return std::unexpected(it->second);
    if (cancel_ && cancel_->is_cancelled()) return std::unexpected(std::string("cancelled"));
    // The bytes before the piece that deflate may refer back to, the
    // piece, and for the last one a byte more, to tell a file that grew.
    const std::uint64_t from = piece.begin - std::min<std::uint64_t>(piece.begin, kWindowBytes);
    // For the piece [524288, 1048576), from is 491520 and want is 557056: 32768 bytes of window,
    // then the piece.
    const std::size_t want = static_cast<std::size_t>(piece.end - from) + (piece.last ? 1 : 0);
    std::string window(want, '\0');
    const auto read = util::read_all_at(files_[piece.part].get(), window.data(), want, from);
    if (!read) return std::unexpected(entry.name + ": " + core::os_error_text(read.error()));
    const std::size_t got = *read;
    // Fewer bytes mean the file shrank; on the last piece, the one extra byte arriving means it
    // grew.
    if (got != static_cast<std::size_t>(piece.end - from)) return std::unexpected(entry.name + ": the file changed while it was packed");
    window.resize(got);
    const std::size_t begin = static_cast<std::size_t>(piece.begin - from);
    DeflatedPiece out;
    out.size = piece.end - piece.begin;
    // Only the piece's own bytes are summed, as the window before them was already counted with
    // the piece before.
    out.crc = crc32_of(std::string_view(window).substr(begin));
    out.last = piece.last;
    PNK_TRY(out.packed, limits_.deflate ? limits_.deflate(window, begin, piece.last) : deflate_piece(window, begin, piece.last));
    return out;
  }

  const fs::path& canon_folder_;
  const std::vector<ZipWriteEntry>& entries_;
  const PackLimits& limits_;
  const util::CancelFlag& cancel_;
  std::vector<Piece> pieces_;
  // An empty slot is a piece not yet deflated or already handed out.
  std::vector<std::optional<std::expected<DeflatedPiece, std::string>>> done_;
  std::vector<core::FileHandle> files_;
  std::set<std::size_t> opened_;
  std::map<std::size_t, std::string> open_errors_;
  // The next piece to hand out.
  std::size_t at_ = 0;
};

}  // namespace

std::expected<void, ToolError> pack_package(const fs::path& root, const fs::path& folder, const fs::path& output,
                                            const std::optional<fs::path>& original, const util::CancelFlag& cancel,
                                            PartObserver* observer, const PackLimits& limits) {
  std::vector<ZipWriteEntry> entries;
  // The result is held back until validation and the main part check have passed, so their more
  // telling errors come first.
  auto collected = collect_package_files(folder, folder, entries);
  if (auto v = validate_package(folder, original, observer); !v) return v;
  if (auto m = check_main_part(folder); !m) return m;
  if (!collected) return collected;
  if (cancel && cancel->is_cancelled()) return std::unexpected(exec("cancelled"));
  // Has to come before the deflater and the names are built, as both go by position in entries.
  sort_package_entries(entries);
  std::error_code ec;
  const fs::path canon_folder = fs::canonical(folder, ec);
  if (ec) return std::unexpected(exec(core::os_error_text(ec.value())));
  PieceDeflater pieces(canon_folder, entries, limits, cancel);
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  PNK_TRY(core::PendingFile pending, pending_output(root, output));
  auto written = write_zip_streamed(pending.fd(), names, std::time(nullptr),
                                    [&](std::size_t part) { return pieces.next(part); }, cancel);
  if (!written) return std::unexpected(exec(written.error()));
  if (auto r = check_package_roundtrip(pending.path(), output); !r) return r;
  return commit_output(pending);
}

}  // namespace pennorak::tools::ooxml
