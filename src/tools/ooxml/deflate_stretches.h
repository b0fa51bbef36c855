#pragma once
// A large part deflated as stretches that each start afresh (no reference
// reaches back before a stretch's start) and end on a byte at a block's
// end, so that the stretches joined are one deflate stream. Their sizes
// and CRCs travel beside the entry in an extra field of the central
// directory, which other readers pass over. A later edit then inflates the
// stretches side by side and deflates again only those it changed; the
// others are copied as they were. A list that does not hold for the bytes
// (written by another program, or stale) is never trusted: every stretch
// is checked as it is inflated, and the part is read whole otherwise.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ooxml/zip_archive.h"
#include "tools/ooxml/zip_records.h"

namespace pennorak::tools::ooxml {

// The extra field's id ("pS") and its bytes: a version byte (1), a flags
// byte (0), then per stretch its inflated size, deflated size and CRC-32,
// little-endian. Fields of version 2 carry 32 bytes more after the flags,
// which are passed over.
inline constexpr std::uint16_t kStretchFieldId = 0x5370;
std::string stretch_field(const std::vector<Stretch>& stretches);
// The stretches a field lists, when they add up to the entry's sizes and
// CRC; nothing otherwise. Only a hint: each stretch is checked as it is
// inflated.
std::optional<std::vector<Stretch>> parse_stretch_field(std::string_view field, std::uint64_t size,
                                                        std::uint64_t packed_size, std::uint32_t crc);

// The CRC-32 of a large text, its pieces summed side by side and joined.
std::uint32_t crc32_of(std::string_view bytes);

// `text` deflated in stretches on several threads (zlib, level 1), its
// head in a short stretch of its own.
std::expected<DeflatedPart, std::string> deflate_stretched(std::string_view text);

// A text of `total` bytes deflated as deflate_stretched deflates it, in
// the same stretches, as its bytes come: only the stretch under way is
// held of it.
class StretchDeflater {
 public:
  // With a spill file, the stretches deflated go there rather than being
  // held: the part keeps them as one run in it.
  explicit StretchDeflater(std::size_t total, std::optional<core::FileHandle> spill = std::nullopt);
  ~StretchDeflater();
  // The next bytes, each stretch they complete deflated (side by side);
  // false once they run past total or a stretch could not be deflated.
  bool add(std::string_view more);
  // The part, once all total bytes came.
  std::expected<DeflatedPart, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The text of `packed` (the entry's deflated bytes) inflated stretch by
// stretch side by side; nothing when a stretch does not stand alone, does
// not end where the list says or has another CRC.
std::optional<std::string> inflate_stretched(const StoredBytes& packed, const std::vector<Stretch>& stretches);

// A span [begin, end) of the old text that new_size bytes replaced.
struct ReplacedSpan {
  std::size_t begin = 0, end = 0, new_size = 0;
};

// new_text, which is the old text with `spans` (in order, not overlapping)
// replaced, deflated in stretches: the old stretches no span touches keep
// their deflated bytes (where the new text still holds them: their CRCs
// agree), the rest is deflated anew.
std::expected<DeflatedPart, std::string> redeflate_stretched(std::string_view old_packed,
                                                             const std::vector<Stretch>& old_stretches,
                                                             std::string_view new_text,
                                                             const std::vector<ReplacedSpan>& spans);

// The text's [begin, end) inflated from the stretches that hold it (each
// held to its size and CRC); nothing when one does not hold.
std::optional<std::string> inflate_range(const StoredBytes& packed, const std::vector<Stretch>& stretches,
                                         std::size_t begin, std::size_t end);

// The stretches [k0, k1) inflated side by side into out, which holds
// their sizes summed; false when one does not hold.
bool inflate_stretches_into(const StoredBytes& packed, const std::vector<Stretch>& stretches, std::size_t k0,
                            std::size_t k1, char* out);

// [begin, end) of the old text and what replaces it.
struct SpanText {
  std::size_t begin = 0, end = 0;
  std::string_view text;
};

// The old text with `spans` (in order, not overlapping) replaced, deflated
// in stretches without ever holding the whole text: only the stretches a
// span touches are inflated (each held to its size and CRC) and deflated
// anew, the others keep their deflated bytes, edited where they stand
// (old_packed becomes the part's).
std::expected<DeflatedPart, std::string> splice_stretched(std::string old_packed,
                                                          const std::vector<Stretch>& old_stretches,
                                                          const std::vector<SpanText>& spans);
// The same where the old stored bytes stand in the file: the part keeps
// the stretches no span touches as runs of them, read from there as the
// archive is written, and holds only those deflated anew.
std::expected<DeflatedPart, std::string> splice_stretched(std::shared_ptr<const StoredInFile> old_packed,
                                                          const std::vector<Stretch>& old_stretches,
                                                          const std::vector<SpanText>& spans);

// One stretch of a deflate stream: zlib at `level`, primed with the 32 KiB
// before `begin` when `primed`, ended on a byte by a sync flush unless it is
// the last.
bool deflate_stretch(std::string_view all, std::size_t begin, std::size_t end, bool last, bool primed, int level,
                     std::string& out);

}  // namespace pennorak::tools::ooxml
