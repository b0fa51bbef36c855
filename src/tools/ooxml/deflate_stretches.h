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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/ooxml/zip_archive.h"

namespace pennorak::tools::ooxml {

// The extra field's id ("pS") and its bytes: a version byte (2), a flags
// byte (1: checked, see DeflatedPart), the seal that vouches for that flag
// (zeros without it), then per stretch its inflated size, deflated size and
// CRC-32, little-endian.
inline constexpr std::uint16_t kStretchFieldId = 0x5370;
std::string stretch_field(const std::vector<Stretch>& stretches, std::string_view packed, bool checked);
struct StretchList {
  std::vector<Stretch> stretches;
  std::string seal;  // empty where the field does not say checked
};
// The stretches a field lists, when they add up to the entry's sizes and
// CRC; nothing otherwise.
std::optional<StretchList> parse_stretch_field(std::string_view field, std::uint64_t size, std::uint64_t packed_size,
                                               std::uint32_t crc);
// Whether the field's word that the part was checked is this program's
// own, for these deflated bytes: the flag alone is anyone's to set.
bool sealed_as_checked(const StretchList& list, std::string_view packed);

// Where a text may be cut into stretches: the first place at or after an
// offset (npos: none after it), and where a last stretch of its own begins
// (npos: none). Without a rule, anywhere.
struct CutRule {
  std::function<std::size_t(std::size_t)> at_or_after;
  std::size_t tail = std::string_view::npos;
};

// `text` deflated in stretches on several threads (zlib, level 1).
std::expected<DeflatedPart, std::string> deflate_stretched(std::string_view text, const CutRule& rule = {});

// The text of `packed` (the entry's deflated bytes) inflated stretch by
// stretch side by side; nothing when a stretch does not stand alone, does
// not end where the list says or has another CRC. With `lead`, only the
// first `lead` stretches and the last are inflated; of the others only
// their first 64 bytes (unchecked), the rest left unset.
std::optional<std::string> inflate_stretched(std::string_view packed, const std::vector<Stretch>& stretches,
                                             std::size_t lead = std::string_view::npos);

// A span [begin, end) of the old text that new_size bytes replaced.
struct ReplacedSpan {
  std::size_t begin = 0, end = 0, new_size = 0;
};

// new_text, which is the old text with `spans` (in order, not overlapping)
// replaced, deflated in stretches: the old stretches no span touches keep
// their deflated bytes (where the new text still holds them: their CRCs
// agree), the rest is deflated anew.
// `kept`, when given, receives where in the new text the kept stretches
// stand, but for the first and the last. `absent`: a range of the new text
// whose bytes are not at hand, where only kept stretches may stand.
std::expected<DeflatedPart, std::string> redeflate_stretched(
    std::string_view old_packed, const std::vector<Stretch>& old_stretches, std::string_view new_text,
    const std::vector<ReplacedSpan>& spans, const CutRule& rule = {},
    std::vector<std::pair<std::size_t, std::size_t>>* kept = nullptr,
    std::pair<std::size_t, std::size_t> absent = {0, 0});

// One stretch of a deflate stream: zlib at `level`, primed with the 32 KiB
// before `begin` when `primed`, ended on a byte by a sync flush unless it is
// the last.
bool deflate_stretch(std::string_view all, std::size_t begin, std::size_t end, bool last, bool primed, int level,
                     std::string& out);

// fn(0) .. fn(n - 1), on up to eight threads; where no thread is to be had
// the calls run on this one. With bytes_a_thread, a thread more for each
// that much of the `bytes` the calls work through, so small work stays on
// this thread.
void run_side_by_side(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t bytes = 0,
                      std::size_t bytes_a_thread = 0);

}  // namespace pennorak::tools::ooxml
