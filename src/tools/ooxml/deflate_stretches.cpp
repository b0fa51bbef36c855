#include "tools/ooxml/deflate_stretches.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "core/work_pool.h"
#include "util/result.h"
#include "util/write_all.h"
#include "tools/ooxml/pages_ahead.h"

namespace pennorak::tools::ooxml {
namespace {

// The head of a sheet (its dimension) changes on most edits: it gets a
// short stretch of its own.
constexpr std::size_t kHeadBytes = 32 << 10;
constexpr std::size_t kStretchBytes = 256 << 10;
// What one extra field can hold.
constexpr std::size_t kMaxStretches = 4096;

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
}

std::uint32_t crc_joined(std::uint32_t crc, std::uint32_t next, std::uint64_t next_size) {
  return static_cast<std::uint32_t>(crc32_combine(crc, next, static_cast<z_off_t>(next_size)));
}

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) {
  constexpr std::size_t kPiece = 8 << 20;
  if (bytes.size() < 2 * kPiece) return crc_of(bytes);
  const std::size_t n = (bytes.size() + kPiece - 1) / kPiece;
  std::vector<std::uint32_t> crcs(n);
  core::parallel_for(n, [&](std::size_t k) { crcs[k] = crc_of(bytes.substr(k * kPiece, kPiece)); });
  std::uint32_t crc = crcs[0];
  for (std::size_t k = 1; k < n; ++k) crc = crc_joined(crc, crcs[k], std::min(kPiece, bytes.size() - k * kPiece));
  return crc;
}

namespace {

// One stretch inflated into out[0, size): it must stand alone, end exactly
// at its last byte, there at a block's end on a byte boundary (the last
// stretch: at the stream's end) and give `size` bytes with this CRC.
bool inflate_stretch(std::string_view in, char* out, const Stretch& s, bool last) {
  inflate_state st;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_DEFLATE;
  st.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
  st.avail_in = static_cast<std::uint32_t>(in.size());
  st.next_out = reinterpret_cast<std::uint8_t*>(out);
  st.avail_out = s.size;
  if (isal_inflate(&st) != ISAL_DECOMP_OK || st.avail_out != 0) return false;
  // The stretch's end may still be to read with its bytes all out (the
  // next stretch's place follows them): a byte more tells one too long.
  std::uint8_t more = 0;
  if (st.avail_in != 0 || st.read_in_length != 0) {
    st.next_out = &more;
    st.avail_out = 1;
    if (isal_inflate(&st) != ISAL_DECOMP_OK || st.avail_out != 1) return false;
  }
  // Every bit taken: at the last stretch only the last byte's padding may
  // stay, elsewhere none (a block's end on a byte, the final one not yet;
  // a look for the next block's header with nothing left to read is one).
  if (st.avail_in != 0 || st.copy_overflow_length != 0) return false;
  const bool between = st.block_state == ISAL_BLOCK_NEW_HDR || (st.block_state == ISAL_BLOCK_HDR && st.tmp_in_size == 0);
  if (last ? st.block_state != ISAL_BLOCK_FINISH || st.read_in_length >= 8
           : !between || st.bfinal != 0 || st.read_in_length != 0)
    return false;
  return crc_of({out, s.size}) == s.crc;
}

// A stretch to deflate: the text's [begin, end).
struct Piece {
  std::size_t begin = 0, end = 0;
  bool last = false;
  std::string packed;
  bool ok = false;
};

// [begin, end) of the text cut into pieces; the head of the text, which
// most edits change (its dimension), in a short one.
void cut(std::size_t begin, std::size_t end, bool ends_text, std::size_t total, std::vector<Piece>& pieces,
         bool head) {
  const std::size_t step = std::max(kStretchBytes, total / (kMaxStretches / 2) + 1);
  std::size_t at = begin;
  do {
    std::size_t next = std::min(end, head && at == begin ? std::min(kHeadBytes, step) : at + step);
    // No short piece is left at the end.
    if (end - next < step / 4) next = end;
    auto& piece = pieces.emplace_back();
    piece.begin = at;
    piece.end = next;
    piece.last = ends_text && next == end;
    at = next;
  } while (at < end);
}

// What is worth a thread of its own: handing work to one costs about as
// much as deflating or inflating these many bytes.
constexpr std::size_t kDeflateAThread = 32 << 10;
constexpr std::size_t kInflateAThread = 128 << 10;

bool deflate_pieces(std::string_view text, std::vector<Piece>& pieces) {
  std::size_t bytes = 0;
  for (const auto& p : pieces) bytes += p.end - p.begin;
  core::parallel_for(
      pieces.size(),
      [&](std::size_t k) {
        auto& p = pieces[k];
        try {
          p.ok = deflate_stretch(text, p.begin, p.end, p.last, false, 1, p.packed);
        } catch (const std::exception&) {
          p.ok = false;
        }
      },
      bytes, kDeflateAThread);
  return std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.ok; });
}

// A deflated piece's stretch, of the text it was deflated from.
Stretch piece_stretch(std::string_view text, const Piece& p) {
  return Stretch{.size = static_cast<std::uint32_t>(p.end - p.begin),
                 .packed = static_cast<std::uint32_t>(p.packed.size()),
                 .crc = crc_of(text.substr(p.begin, p.end - p.begin))};
}

// A stretch and its deflated bytes added at the part's end.
void append_stretch(DeflatedPart& out, const Stretch& s, std::string_view packed) {
  out.crc = out.stretches.empty() ? s.crc : crc_joined(out.crc, s.crc, s.size);
  out.stretches.push_back(s);
  out.packed.append(packed);
}

}  // namespace

bool deflate_stretch(std::string_view all, std::size_t begin, std::size_t end, bool last, bool primed, int level,
                     std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::unique_ptr<z_stream, decltype(&deflateEnd)> done(&zs, deflateEnd);
  if (primed && begin > 0) {
    const std::size_t dict = std::min<std::size_t>(begin, 32768);
    if (deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(all.data() + begin - dict), static_cast<uInt>(dict)) !=
        Z_OK)
      return false;
  }
  out.resize(deflateBound(&zs, static_cast<uLong>(end - begin)) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(all.data() + begin));
  zs.avail_in = static_cast<uInt>(end - begin);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((last ? rc != Z_STREAM_END : rc != Z_OK || zs.avail_out == 0) || zs.avail_in != 0) return false;
  out.resize(out.size() - zs.avail_out);
  return true;
}

std::string stretch_field(const std::vector<Stretch>& stretches) {
  std::string out("\1\0", 2);
  out.reserve(2 + stretches.size() * 12);
  for (const auto& s : stretches) {
    put32(out, s.size);
    put32(out, s.packed);
    put32(out, s.crc);
  }
  return out;
}

std::optional<std::vector<Stretch>> parse_stretch_field(std::string_view field, std::uint64_t size,
                                                        std::uint64_t packed_size, std::uint32_t crc) {
  // A field of version 2 carries 32 bytes more in its head, which say
  // nothing of the list.
  const std::size_t head = !field.empty() && field[0] == '\2' ? 34 : 2;
  if (field.size() < head + 12 || (field[0] != '\1' && field[0] != '\2') || (field[1] != '\0' && field[1] != '\1') ||
      (field.size() - head) % 12 != 0)
    return std::nullopt;
  std::vector<Stretch> out;
  std::uint64_t total = 0, packed = 0;
  std::uint32_t joined = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(field.data()) + head;
  for (std::size_t k = 0; k < (field.size() - head) / 12; ++k, p += 12) {
    Stretch s{.size = get32(p), .packed = get32(p + 4), .crc = get32(p + 8)};
    if (s.packed == 0) return std::nullopt;
    total += s.size;
    packed += s.packed;
    joined = k == 0 ? s.crc : crc_joined(joined, s.crc, s.size);
    out.push_back(s);
  }
  if (total != size || packed != packed_size || joined != crc) return std::nullopt;
  return out;
}

std::expected<DeflatedPart, std::string> deflate_stretched(std::string_view text) {
  std::vector<Piece> pieces;
  cut(0, text.size(), true, text.size(), pieces, true);
  if (!deflate_pieces(text, pieces)) return std::unexpected(std::string("Compression failed"));
  DeflatedPart out;
  out.size = text.size();
  std::size_t packed_size = 0;
  for (const auto& p : pieces) packed_size += p.packed.size();
  out.packed.reserve(packed_size);
  for (auto& p : pieces) append_stretch(out, piece_stretch(text, p), p.packed);
  return out;
}

// Deflated as they come a batch at a time, enough to keep every thread busy.
constexpr std::size_t kDeflateBatch = 4 << 20;

struct StretchDeflater::State {
  std::size_t total = 0, came = 0;
  std::vector<Piece> pieces;
  std::size_t next = 0;  // the first piece not yet deflated
  std::string held;      // the text from that piece's start on
  DeflatedPart out;
  std::optional<core::FileHandle> spill;
  std::uint64_t spilled = 0;
  bool ok = true;

  bool put(std::string_view packed) {
    if (!spill) {
      out.packed.append(packed);
      return true;
    }
    if (!util::write_all_at(spill->get(), packed, spilled)) return false;
    spilled += packed.size();
    return true;
  }
};

StretchDeflater::StretchDeflater(std::size_t total, std::optional<core::FileHandle> spill)
    : state_(std::make_unique<State>()) {
  state_->total = total;
  state_->spill = std::move(spill);
  if (total > 0) cut(0, total, true, total, state_->pieces, true);
  // Room the stream is unlikely to outgrow, left untouched until written:
  // growing it as it came would copy it and hold it twice meanwhile.
  if (!state_->spill) state_->out.packed.reserve(total / 2);
  state_->held.reserve(std::min(total, 2 * kDeflateBatch + (1 << 20)));
}

StretchDeflater::~StretchDeflater() = default;

bool StretchDeflater::add(std::string_view more) {
  State& s = *state_;
  if (!s.ok || more.size() > s.total - s.came) return s.ok = false;
  s.came += more.size();
  s.held.append(more);
  std::size_t end = s.next;
  while (end < s.pieces.size() && s.pieces[end].end <= s.came) ++end;
  if (end == s.next || (s.came < s.total && s.pieces[end - 1].end - s.pieces[s.next].begin < kDeflateBatch)) return true;
  // Those pieces deflated from the bytes held, where they stand there.
  const std::size_t base = s.pieces[s.next].begin;
  std::vector<Piece> batch(std::make_move_iterator(s.pieces.begin() + static_cast<std::ptrdiff_t>(s.next)),
                           std::make_move_iterator(s.pieces.begin() + static_cast<std::ptrdiff_t>(end)));
  for (auto& p : batch) {
    p.begin -= base;
    p.end -= base;
  }
  if (!deflate_pieces(s.held, batch)) return s.ok = false;
  for (const auto& p : batch) {
    append_stretch(s.out, piece_stretch(s.held, p), {});
    if (!s.put(p.packed)) return s.ok = false;
  }
  s.held.erase(0, batch.back().end);
  s.next = end;
  return true;
}

std::expected<DeflatedPart, std::string> StretchDeflater::finish() {
  State& s = *state_;
  if (!s.ok || s.total == 0 || s.came != s.total || s.next != s.pieces.size())
    return std::unexpected(std::string("Compression failed"));
  s.out.size = s.total;
  if (s.spill) {
    s.out.kept = StoredInFile::of(std::move(*s.spill), 0, s.spilled);
    s.out.runs = {{.kept = true, .at = 0, .size = s.spilled}};
    s.spill.reset();
  }
  return std::move(s.out);
}

namespace {

// Where each stretch begins in the text and in the deflated bytes, one
// past the last at the end; nothing when the stretches do not cover them.
struct StretchPlaces {
  std::vector<std::size_t> at, in;
};
std::optional<StretchPlaces> places_of(const StoredBytes& packed, const std::vector<Stretch>& stretches) {
  StretchPlaces p;
  p.at.assign(stretches.size() + 1, 0);
  p.in.assign(stretches.size() + 1, 0);
  for (std::size_t k = 0; k < stretches.size(); ++k) {
    p.at[k + 1] = p.at[k] + stretches[k].size;
    p.in[k + 1] = p.in[k] + stretches[k].packed;
  }
  if (p.in.back() != packed.size()) return std::nullopt;
  return p;
}

// The stretches [k0, k1) inflated side by side into out, each held to
// its size and CRC.
bool inflate_run(const StoredBytes& packed, const std::vector<Stretch>& stretches, const StretchPlaces& p,
                 std::size_t k0, std::size_t k1, char* out) {
  std::vector<char> ok(k1 - k0, 1);
  core::parallel_for(
      k1 - k0,
      [&](std::size_t j) {
        const std::size_t k = k0 + j;
        std::string read;
        const auto in = packed.range(p.in[k], stretches[k].packed, read);
        ok[j] = in && inflate_stretch(*in, out + p.at[k] - p.at[k0], stretches[k], k + 1 == stretches.size());
      },
      p.at[k1] - p.at[k0], kInflateAThread);
  return std::find(ok.begin(), ok.end(), 0) == ok.end();
}

// The stretches a span (in order) overlaps or inserts into (at the very
// end: the last one); spans that change nothing change none.
template <class Span, class Noop>
std::vector<char> changed_stretches(const std::vector<std::size_t>& at, const std::vector<Span>& spans, Noop noop) {
  const std::size_t n = at.size() - 1;
  std::vector<char> changed(n, 0);
  for (const auto& s : spans) {
    if (noop(s)) continue;
    auto k = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), s.begin) - at.begin());
    k = std::clamp<std::size_t>(k, 1, n) - 1;
    for (changed[k] = 1; ++k < n && at[k] < s.end;) changed[k] = 1;
  }
  return changed;
}

}  // namespace

std::optional<std::string> inflate_stretched(const StoredBytes& packed, const std::vector<Stretch>& stretches) {
  const auto places = places_of(packed, stretches);
  if (!places) return std::nullopt;
  const std::size_t size = places->at.back();
  std::string out;
  // Room for an edit to grow the text where it stands.
  out.reserve(size + size / 256 + 4096);
  huge_pages(out.data(), out.capacity());
  bool ok = true;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    ok = inflate_run(packed, stretches, *places, 0, stretches.size(), p);
    return size;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::expected<DeflatedPart, std::string> redeflate_stretched(std::string_view old_packed,
                                                             const std::vector<Stretch>& old_stretches,
                                                             std::string_view new_text,
                                                             const std::vector<ReplacedSpan>& spans) {
  const std::size_t n = old_stretches.size();
  const auto places = places_of(old_packed, old_stretches);
  if (!places) return std::unexpected(std::string("the stretches do not cover the part"));
  const auto& at = places->at;
  const auto& in = places->in;
  const std::vector<char> changed =
      changed_stretches(at, spans, [](const ReplacedSpan& s) { return s.begin == s.end && s.new_size == 0; });
  // The new text in order: old stretches kept as they were, and between
  // them new pieces deflated from the new text.
  struct Part {
    bool kept = false;
    std::size_t index = 0;  // the old stretch kept, or the new piece
  };
  std::vector<Part> parts;
  std::vector<Piece> pieces;
  auto add_run = [&](std::size_t begin, std::size_t end, bool ends_text) {
    if (begin == end && !ends_text) return;
    const std::size_t first = pieces.size();
    cut(begin, end, ends_text, new_text.size(), pieces, begin == 0);
    for (std::size_t p = first; p < pieces.size(); ++p) parts.push_back(Part{.index = p});
  };
  std::ptrdiff_t delta = 0;
  std::size_t next_span = 0, done = 0;  // done: where the new text is covered up to
  for (std::size_t k = 0; k < n; ++k) {
    if (changed[k]) continue;
    // No span falls inside a kept stretch: those begun before it end before it.
    for (; next_span < spans.size() && spans[next_span].begin < at[k]; ++next_span)
      delta += static_cast<std::ptrdiff_t>(spans[next_span].new_size) -
               static_cast<std::ptrdiff_t>(spans[next_span].end - spans[next_span].begin);
    const auto start = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at[k]) + delta);
    const std::size_t size = old_stretches[k].size;
    if (start < done || start + size > new_text.size() || crc_of(new_text.substr(start, size)) != old_stretches[k].crc)
      return std::unexpected(std::string("the edit does not match its spans"));
    add_run(done, start, false);
    parts.push_back(Part{.kept = true, .index = k});
    done = start + size;
  }
  // The old last stretch ends the stream: it can only stay last.
  const bool ends_kept = !parts.empty() && parts.back().kept && parts.back().index + 1 == n;
  if (ends_kept && done != new_text.size()) return std::unexpected(std::string("the edit does not match its spans"));
  if (!ends_kept) add_run(done, new_text.size(), true);
  if (!deflate_pieces(new_text, pieces)) return std::unexpected(std::string("Compression failed"));

  DeflatedPart out;
  out.size = new_text.size();
  std::size_t packed_size = 0;
  for (const auto& part : parts)
    packed_size += part.kept ? old_stretches[part.index].packed : pieces[part.index].packed.size();
  out.packed.reserve(packed_size);
  for (const auto& part : parts) {
    if (part.kept) {
      const Stretch& s = old_stretches[part.index];
      append_stretch(out, s, old_packed.substr(in[part.index], s.packed));
    } else {
      const auto& p = pieces[part.index];
      append_stretch(out, piece_stretch(new_text, p), p.packed);
    }
  }
  return out;
}

bool inflate_stretches_into(const StoredBytes& packed, const std::vector<Stretch>& stretches, std::size_t k0,
                            std::size_t k1, char* out) {
  const auto places = places_of(packed, stretches);
  return places && k0 <= k1 && k1 <= stretches.size() && inflate_run(packed, stretches, *places, k0, k1, out);
}

std::optional<std::string> inflate_range(const StoredBytes& packed, const std::vector<Stretch>& stretches,
                                         std::size_t begin, std::size_t end) {
  const auto p = places_of(packed, stretches);
  if (!p || begin > end || end > p->at.back()) return std::nullopt;
  if (begin == end) return std::string();
  const auto k0 = static_cast<std::size_t>(std::upper_bound(p->at.begin(), p->at.end(), begin) - p->at.begin()) - 1;
  const auto k1 = static_cast<std::size_t>(std::lower_bound(p->at.begin(), p->at.end(), end) - p->at.begin());
  std::string out;
  bool ok = true;
  const std::size_t size = p->at[k1] - p->at[k0];
  out.resize_and_overwrite(size, [&](char* b, std::size_t) {
    ok = inflate_run(packed, stretches, *p, k0, k1, b);
    return size;
  });
  if (!ok) return std::nullopt;
  return out.substr(begin - p->at[k0], end - begin);
}

namespace {

// A splice made: the part's size, CRC and stretches (no bytes yet), and
// each run of old stretches a span touches with the bytes that replace it.
struct Spliced {
  DeflatedPart out;
  struct Run {
    std::size_t k0 = 0, k1 = 0;
    std::string packed{};
  };
  std::vector<Run> runs;
  StretchPlaces places;
};

std::expected<Spliced, std::string> splice(const StoredBytes& old_packed, const std::vector<Stretch>& old_stretches,
                                           const std::vector<SpanText>& spans) {
  const std::size_t n = old_stretches.size();
  auto places = places_of(old_packed, old_stretches);
  if (!places || n == 0) return std::unexpected(std::string("the stretches do not cover the part"));
  const auto& at = places->at;
  std::int64_t grows = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto& s = spans[i];
    if (s.end < s.begin || s.end > at[n] || (i > 0 && s.begin < spans[i - 1].end))
      return std::unexpected(std::string("the edit does not match its spans"));
    grows += static_cast<std::int64_t>(s.text.size()) - static_cast<std::int64_t>(s.end - s.begin);
  }
  const std::vector<char> changed =
      changed_stretches(at, spans, [](const SpanText& s) { return s.begin == s.end && s.text.empty(); });
  const std::size_t total = static_cast<std::size_t>(static_cast<std::int64_t>(at[n]) + grows);
  // Each run of changed stretches inflated, spliced and deflated anew on
  // its own; the rest keep their bytes.
  struct Run {
    std::size_t k0 = 0, k1 = 0;
    std::string text{};
    std::vector<Piece> pieces{};
  };
  std::vector<Run> runs;
  std::size_t next = 0;
  for (std::size_t k = 0; k < n;) {
    if (!changed[k]) {
      ++k;
      continue;
    }
    Run run{.k0 = k};
    while (k < n && changed[k]) ++k;
    run.k1 = k;
    std::string old;
    bool ok = true;
    const std::size_t size = at[run.k1] - at[run.k0];
    old.resize_and_overwrite(size, [&](char* b, std::size_t) {
      ok = inflate_run(old_packed, old_stretches, *places, run.k0, run.k1, b);
      return size;
    });
    if (!ok) return std::unexpected(std::string("the stretches do not hold for the part"));
    std::size_t from = 0;
    run.text.reserve(old.size());
    for (; next < spans.size() && spans[next].begin < at[run.k1] + (run.k1 == n ? 1 : 0); ++next) {
      const auto& s = spans[next];
      if (s.begin == s.end && s.text.empty()) continue;
      if (s.begin < at[run.k0] + from || s.end > at[run.k1])
        return std::unexpected(std::string("the edit does not match its spans"));
      run.text.append(old, from, s.begin - at[run.k0] - from);
      run.text.append(s.text);
      from = s.end - at[run.k0];
    }
    run.text.append(old, from);
    cut(0, run.text.size(), run.k1 == n, total, run.pieces, run.k0 == 0);
    if (!deflate_pieces(run.text, run.pieces)) return std::unexpected(std::string("Compression failed"));
    runs.push_back(std::move(run));
  }
  Spliced done;
  done.out.size = total;
  std::size_t r = 0;
  for (std::size_t k = 0; k < n;) {
    if (r < runs.size() && runs[r].k0 == k) {
      auto& made = done.runs.emplace_back(Spliced::Run{.k0 = runs[r].k0, .k1 = runs[r].k1});
      for (const auto& p : runs[r].pieces) {
        append_stretch(done.out, piece_stretch(runs[r].text, p), {});
        made.packed += p.packed;
      }
      k = runs[r++].k1;
      continue;
    }
    append_stretch(done.out, old_stretches[k], {});
    ++k;
  }
  done.places = std::move(*places);
  return done;
}

}  // namespace

std::expected<DeflatedPart, std::string> splice_stretched(std::string old_packed,
                                                          const std::vector<Stretch>& old_stretches,
                                                          const std::vector<SpanText>& spans) {
  PNK_TRY(auto done, splice(old_packed, old_stretches, spans));
  // The runs' new bytes put in place of their old ones, from the last run
  // back so that the places of those before still hold: the part is never
  // held twice.
  const auto& in = done.places.in;
  for (auto run = done.runs.rbegin(); run != done.runs.rend(); ++run)
    old_packed.replace(in[run->k0], in[run->k1] - in[run->k0], run->packed);
  done.out.packed = std::move(old_packed);
  return std::move(done.out);
}

std::expected<DeflatedPart, std::string> splice_stretched(std::shared_ptr<const StoredInFile> old_packed,
                                                          const std::vector<Stretch>& old_stretches,
                                                          const std::vector<SpanText>& spans) {
  if (!old_packed) return std::unexpected(std::string("the stretches do not cover the part"));
  PNK_TRY(auto done, splice(StoredBytes(old_packed), old_stretches, spans));
  DeflatedPart& out = done.out;
  const auto& in = done.places.in;
  auto keep = [&](std::size_t k0, std::size_t k1) {
    if (k0 < k1) out.runs.push_back({.kept = true, .at = in[k0], .size = in[k1] - in[k0]});
  };
  std::size_t kept_from = 0;
  for (auto& run : done.runs) {
    keep(kept_from, run.k0);
    out.runs.push_back({.kept = false, .at = out.packed.size(), .size = run.packed.size()});
    out.packed += run.packed;
    std::string().swap(run.packed);
    kept_from = run.k1;
  }
  keep(kept_from, old_stretches.size());
  out.kept = std::move(old_packed);
  return std::move(out);
}

}  // namespace pennorak::tools::ooxml
