#pragma once
// The package ZIP layer over libzip. Opening is guarded: an archive that
// asks too much (entries, expanded size, expansion ratio) is refused before
// any part is read, and an entry never yields more than it states. Reading
// checks every entry's CRC; entries stored with Zstandard (method 93, which
// this libzip does not decode) are read raw and decompressed here. Writing
// deflates every entry at level 6 with one shared modification time.
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.h"

struct zip;

namespace pennorak::tools::ooxml {

struct ZipEntryInfo {
  std::string name;  // bytes as stored
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint16_t method = 0;
  bool symlink = false;
};

// What a package may ask of a reader; beyond these it is refused with a
// text that says which bound it broke.
struct PackageLimits {
  std::uint64_t max_entries = 20'000;
  // Sum of the sizes the entries state.
  std::uint64_t max_total_bytes = 2ull << 30;
  // An entry, or the whole archive, larger than ratio_min_bytes may expand
  // at most max_ratio times.
  std::uint64_t ratio_min_bytes = 8ull << 20;
  std::uint64_t max_ratio = 500;
  // read_all: one part at most, and all parts of one reader together.
  std::uint64_t max_part_bytes = 256ull << 20;
  std::uint64_t max_read_bytes = 512ull << 20;
};

// The text for an OLE compound file that holds an encrypted package.
inline constexpr const char* kPasswordProtectedText =
    "the file is password-protected and cannot be opened; save a copy without the password and try again";

// One stretch of a part deflated in stretches (deflate_stretches.h).
struct Stretch {
  std::uint32_t size = 0;    // inflated
  std::uint32_t packed = 0;  // deflated
  std::uint32_t crc = 0;
};

// Told how many bytes of an entry are inflated so far; false stops the read.
using InflateProgress = std::function<bool(std::size_t ready)>;

// Receives the bytes of an entry chunk by chunk; an error stops the read.
using ZipSink = std::function<std::expected<void, std::string>(std::string_view chunk)>;

class ZipReader {
 public:
  // Takes an open file descriptor (closed by the reader, also on failure);
  // the error is the ZIP reader's text or the bound the archive breaks.
  static std::expected<ZipReader, std::string> from_fd(int fd, const PackageLimits& limits = {});
  static std::expected<ZipReader, std::string> open(const std::filesystem::path& path,
                                                    const PackageLimits& limits = {});
  friend class PackedPieces;

  std::uint64_t size() const;
  std::expected<ZipEntryInfo, std::string> info(std::uint64_t index) const;
  // Streams the entry's bytes; a CRC mismatch, or more or fewer bytes than
  // the entry states, is an error.
  std::expected<void, std::string> read(std::uint64_t index, const ZipSink& sink) const;
  // The whole entry, within max_part_bytes and what is left of max_read_bytes.
  std::expected<std::string, std::string> read_all(std::uint64_t index) const;
  // An entry read whole before and let go of, read whole again: counted
  // once against the limits.
  std::expected<std::string, std::string> read_again(std::uint64_t index) const;
  // A deflated entry's bytes as stored, with the size and CRC its text must
  // have: read now, inflated later by inflate_packed on any thread. Nothing
  // for any other entry. Like read_again, it counts nothing against the
  // limits itself.
  struct Packed {
    std::string packed;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
  };
  std::optional<std::expected<Packed, std::string>> packed_again(std::uint64_t index) const;
  // An entry deflated in stretches that hold for its bytes: the text,
  // inflated side by side, with its deflated bytes and stretches; nothing
  // for any other entry (read_all then). Within the same limits as read_all.
  struct Stretched {
    std::string text;
    std::string packed;
    std::vector<Stretch> stretches;
  };
  std::optional<std::expected<Stretched, std::string>> read_stretched(std::uint64_t index) const;
  // The stretches an entry's list states, when they add up to its sizes
  // and CRC (a hint still: each is checked as it is inflated).
  std::optional<std::vector<Stretch>> stretches(std::uint64_t index) const;
  // A deflated entry inflated into out, which holds its stated size, in
  // pieces, each told to progress once its bytes are written; its CRC and
  // size are checked at the end as the usual read checks them. Nothing for
  // any other entry. Not counted against the limits (reserve_read).
  std::optional<std::expected<void, std::string>> inflate_into(std::uint64_t index, char* out, std::size_t size,
                                                               const InflateProgress& progress) const;
  // Counts a read of the whole entry made some other way (as it inflates)
  // against the same limits; the refusal is read_all's.
  std::expected<void, std::string> reserve_read(std::uint64_t index) const;
  // Index of the entry with exactly this name.
  std::optional<std::uint64_t> find(std::string_view name) const;
  // A name two entries share, the first met: programs differ in which of
  // the two they read.
  std::optional<std::string> twice_named() const;

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  std::expected<void, std::string> check_limits(std::uint64_t file_size) const;
  // Counts a whole read of the entry against the limits.
  std::expected<void, std::string> reserve_read(const ZipEntryInfo& entry) const;
  std::unique_ptr<zip, Closer> z_;
  PackageLimits limits_;
  mutable std::uint64_t read_bytes_ = 0;
  std::uint64_t file_size_ = 0;
};

struct ZipWriteEntry {
  std::string name;
  std::filesystem::path source;
};

// The text of a deflated entry read by packed_again, its size and CRC
// checked; the errors are read_again's.
std::expected<std::string, std::string> inflate_packed(const ZipReader::Packed& entry);

// The same text inflated a piece at a time, for a reader that keeps only a
// window of it; the entry must outlive this. Its errors are
// inflate_packed's, the size and CRC checked once the last byte is out.
class PackedPieces {
 public:
  explicit PackedPieces(const ZipReader::Packed& entry);
  // A deflated entry's stored bytes read from the archive a piece at a
  // time as they are inflated, so that only a piece of them is held; the
  // reader must outlive this and read nothing else meanwhile. Nothing for
  // an entry packed_again gives nothing for.
  static std::optional<std::expected<std::unique_ptr<PackedPieces>, std::string>> from(const ZipReader& zip,
                                                                                      std::uint64_t index);
  ~PackedPieces();
  PackedPieces(const PackedPieces&) = delete;
  PackedPieces& operator=(const PackedPieces&) = delete;
  // Appends at most `most` more bytes to out; false once the text has ended.
  std::expected<bool, std::string> pull(std::string& out, std::size_t most = 1 << 20);
  std::uint64_t size() const { return entry_->size; }

 private:
  PackedPieces();
  struct State;
  const ZipReader::Packed* entry_ = nullptr;
  std::unique_ptr<State> state_;
  std::uint64_t done_ = 0;
  std::uint32_t crc_ = 0;
  bool ended_ = false;
};

// Writes a new archive into the file at `path` (replacing what is there;
// libzip makes no temporary beside it) with the entries in the given
// order, each deflated at level 6 with the MS-DOS form of `mtime` (UTC). A
// set cancel flag stops the write. The error is the ZIP writer's text.
std::expected<void, std::string> write_zip(const std::filesystem::path& path, const std::vector<ZipWriteEntry>& entries,
                                           std::time_t mtime, const util::CancelFlag& cancel = nullptr);
// The same archive, byte for byte, built in memory.
std::expected<std::string, std::string> zip_to_memory(const std::vector<ZipWriteEntry>& entries, std::time_t mtime,
                                                      const util::CancelFlag& cancel = nullptr);

// A part deflated ahead of writing (raw deflate), with the size and CRC the
// archive records for it, and its stretches when it was deflated in them.
class StoredInFile;
struct DeflatedPart {
  std::string packed{};
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::vector<Stretch> stretches{};
  // A part that keeps stored bytes of the entry it replaces where they
  // stand in that file, read from it as the archive is written: its stored
  // bytes are these runs in order, each of `kept` or of packed.
  struct Run {
    bool kept = false;
    std::uint64_t at = 0, size = 0;
  };
  std::vector<Run> runs{};
  std::shared_ptr<const StoredInFile> kept{};
};
// Deflates the whole of `bytes` with libdeflate at `level`.
std::expected<DeflatedPart, std::string> deflate_part(std::string_view bytes, int level);

// A piece of an entry's deflate stream, with the size and CRC-32 of the
// bytes it holds; the last piece of an entry ends its stream.
struct DeflatedPiece {
  std::string packed;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool last = false;
};
// The next piece of the entry at `index`: asked for entry by entry in
// order, and piece by piece until the last.
using PieceSource = std::function<std::expected<DeflatedPiece, std::string>(std::size_t index)>;

// A new archive written into out_fd (from its start) as it goes: the
// named entries in order, each stored as the deflated pieces `next` gives
// for it, with the MS-DOS form of `mtime` (UTC), so that only the pieces
// in hand are held, whatever the entries' sizes. The error is the
// source's text or the ZIP writer's.
std::expected<void, std::string> write_zip_streamed(int out_fd, const std::vector<std::string>& names, std::time_t mtime,
                                                    const PieceSource& next, const util::CancelFlag& cancel = nullptr);

// One change of an archive: the entry's new bytes, or nothing to remove it,
// and the deflate level the bytes are stored at (1 is fastest); or the
// bytes deflated already, stored as they are.
struct ZipEntryChange {
  std::string name;
  std::optional<std::string> bytes;
  int level = 6;
  std::optional<DeflatedPart> deflated{};
};

// The changes made to the archive read from source_fd (a new one when it
// is -1), the new archive written to out_fd: in memory, or for one past
// in_memory_bytes as it goes. Every other entry keeps its stored bytes;
// new and replaced entries are deflated at their change's level, and a
// replaced entry moves to the end. libzip makes no temporary file of its
// own, so nothing asks the system for random names either. Past a few
// MiB the copy in memory costs more than it saves.
inline constexpr std::uint64_t kInMemoryArchiveBytes = 4ull << 20;
std::expected<void, std::string> update_zip_into(int source_fd, const std::vector<ZipEntryChange>& changes,
                                                 int out_fd, std::uint64_t in_memory_bytes = kInMemoryArchiveBytes);

}  // namespace pennorak::tools::ooxml
