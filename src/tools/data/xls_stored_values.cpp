/*
 * Joins the Workbook stream of a compound file from its scattered sectors, takes the stored
 * results of formula, boolean and error cells from it, and lays such results over one sheet's
 * cells. CompoundFile follows the sector chains, records cuts the stream into typed pieces, and
 * read_xls_stored_values walks those twice: first for the sheets' names and offsets, then for
 * their cells. The records are views into the stream, which has to outlive them. A fault in the
 * container or in a sheet's name empties the whole result, while a cell record that cannot be read
 * is left out alone.
 */
#include "tools/data/xls_stored_values.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "util/unicode.h"

namespace pennorak::tools::data {
namespace {

// The file is someone else's: every offset and chain is checked, and any
// fault gives no stored values at all (the conversion's stay).
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFA;  // this and above end a chain

// Low byte first: the bytes 09 08 read as 0x0809. The casts keep bytes from 0x80 up from being
// sign-extended. Neither reader checks its bounds, so the caller makes sure the two or four bytes
// are there.
std::uint16_t u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t u32(std::string_view s, std::size_t at) { return u16(s, at) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16; }

// The "Workbook" stream of a compound file.
class CompoundFile {
 public:
  // Keeps a view, not a copy: the file's bytes must stay in place while this object reads them.
  explicit CompoundFile(std::string_view file) : f_(file) {}

  // Works from the header to the sector table, from there to the directory, and then to the
  // stream's own chain. The order matters: ssz_ must be set before sector() is used, and fat_
  // filled before a chain is followed.
  std::optional<std::string> workbook_stream() {
    if (f_.size() < 512 || f_.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) return std::nullopt;
    unsigned shift = u16(f_, 30), mini_shift = u16(f_, 32);
    if ((shift != 9 && shift != 12) || mini_shift != 6) return std::nullopt;
    ssz_ = std::size_t{1} << shift;
    std::uint32_t fat_count = u32(f_, 44), dir_start = u32(f_, 48), cutoff = u32(f_, 56);
    std::uint32_t minifat_start = u32(f_, 60), difat_start = u32(f_, 68);
    // Bounds the lists below by the file's own size, so a made-up count cannot make them grow
    // without limit.
    if (fat_count > f_.size() / ssz_) return std::nullopt;
    std::vector<std::uint32_t> fat_sectors;
    // The header has room for 109 table sectors: 76 + 4 * 109 = 512, just the size checked above.
    for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32(f_, 76 + 4 * i));
    // Further table sectors are listed in a chain of their own, whose sectors end with the number
    // of the next: one of 512 bytes gives 127 entries and the link. The step count stops a chain
    // that loops.
    for (std::uint32_t s = difat_start, steps = 0; fat_sectors.size() < fat_count && s < kEndOfChain; ++steps) {
      auto sec = sector(s);
      if (!sec || steps > fat_count) return std::nullopt;
      for (std::size_t i = 0; i + 1 < ssz_ / 4 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32(*sec, 4 * i));
      s = u32(*sec, ssz_ - 4);
    }
    // Joined in this order, the table sectors make one array in which entry n names the sector
    // after sector n.
    for (auto s : fat_sectors) {
      auto sec = sector(s);
      if (!sec) return std::nullopt;
      for (std::size_t i = 0; i < ssz_ / 4; ++i) fat_.push_back(u32(*sec, 4 * i));
    }
    auto dir = chain(dir_start, fat_, [&](std::uint32_t s) { return sector(s); }, ssz_, f_.size() / ssz_);
    if (!dir || dir->size() < 128) return std::nullopt;
    for (std::size_t at = 0; at + 128 <= dir->size(); at += 128) {
      std::string_view e(dir->data() + at, 128);
      // The length counts bytes with the ending NUL: (8 + 1) * 2 = 18.
      if (e[66] != 2 || u16(e, 64) != 18) continue;  // a stream named with 8 letters and the NUL
      bool match = true;
      for (std::size_t i = 0; i < 8 && match; ++i) match = u16(e, 2 * i) == static_cast<unsigned char>("Workbook"[i]);
      if (!match) continue;
      std::uint32_t start = u32(e, 116), size = u32(e, 120);
      std::optional<std::string> data;
      if (size >= cutoff) {
        data = chain(start, fat_, [&](std::uint32_t s) { return sector(s); }, ssz_, f_.size() / ssz_);
      } else {
        // Small streams live in the root entry's mini stream.
        auto mini = chain(u32(*dir, 116), fat_, [&](std::uint32_t s) { return sector(s); }, ssz_, f_.size() / ssz_);
        auto minifat_bytes = chain(minifat_start, fat_, [&](std::uint32_t s) { return sector(s); }, ssz_, f_.size() / ssz_);
        if (!mini || !minifat_bytes) return std::nullopt;
        std::vector<std::uint32_t> minifat;
        for (std::size_t i = 0; i + 4 <= minifat_bytes->size(); i += 4) minifat.push_back(u32(*minifat_bytes, i));
        std::string_view m(*mini);
        // Mini sectors are counted from the start of the mini stream, with no header before them:
        // number 3 stands at bytes 192 to 255.
        data = chain(start, minifat, [&](std::uint32_t s) -> std::optional<std::string_view> {
          if ((std::size_t{s} + 1) * 64 > m.size()) return std::nullopt;
          return m.substr(std::size_t{s} * 64, 64);
        }, 64, m.size() / 64);
      }
      // A chain gives whole units, so the tail is cut: 5000 bytes in 512-byte sectors arrive as
      // 5120. Fewer bytes than stated is a fault.
      if (!data || data->size() < size) return std::nullopt;
      data->resize(size);
      return data;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string_view> sector(std::uint32_t s) const {
    // The header takes the place of one sector, so sector 0 starts at ssz_, not at 0. Widening
    // before the addition keeps large sector numbers from wrapping.
    std::size_t at = (std::size_t{s} + 1) * ssz_;
    if (s >= kEndOfChain || at + ssz_ > f_.size()) return std::nullopt;
    return f_.substr(at, ssz_);
  }

  // A chain visits each unit once at most: one longer than the units
  // there are loops, and ends the read (so nothing grows past the file).
  template <class Get>
  static std::optional<std::string> chain(std::uint32_t s, const std::vector<std::uint32_t>& table, Get get, std::size_t unit,
                                          std::size_t units) {
    std::string out;
    for (std::size_t steps = 0; s < kEndOfChain; ++steps) {
      if (s >= table.size() || steps >= units) return std::nullopt;
      auto sec = get(s);
      if (!sec || sec->size() != unit) return std::nullopt;
      out.append(*sec);
      s = table[s];
    }
    return out;
  }

  std::string_view f_;
  std::size_t ssz_ = 512;
  std::vector<std::uint32_t> fat_;
};

struct Record {
  std::uint16_t type;
  std::string_view data;
};

// A record is a 4-byte head (type, length) and its data. One that runs past the end stops the
// walk, and those before it are kept.
std::vector<Record> records(std::string_view stream) {
  std::vector<Record> out;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    std::uint16_t type = u16(stream, at), len = u16(stream, at + 2);
    if (at + 4 + len > stream.size()) break;
    out.push_back({type, stream.substr(at + 4, len)});
    at += 4 + len;
  }
  return out;
}

// Appends count characters of an unformatted unicode string, each byte or
// each 16-bit unit a code unit, and moves at past them.
bool append_chars(std::string_view d, std::size_t& at, std::size_t count, bool wide, std::u16string& out) {
  std::size_t bytes = count * (wide ? 2 : 1);
  if (at + bytes > d.size()) return false;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(wide ? u16(d, at + 2 * i) : static_cast<unsigned char>(d[at + i]));
  at += bytes;
  return true;
}

// A STRING record's text, continued in the CONTINUE records after it (each
// starting again with the width flag).
std::optional<std::string> string_record(const std::vector<Record>& recs, std::size_t i) {
  // The count in the first record covers the whole text, while the characters may be split: of 10,
  // 6 may stand here and 4 in the next record. The width is read anew for each piece, so one text
  // can mix both.
  std::string_view d = recs[i].data;
  if (d.size() < 3) return std::nullopt;
  std::size_t want = u16(d, 0), at = 2;
  std::u16string units;
  bool wide = d[at++] & 1;
  for (;;) {
    std::size_t fits = (d.size() - at) / (wide ? 2 : 1);
    std::size_t take = std::min(want - units.size(), fits);
    append_chars(d, at, take, wide, units);
    if (units.size() == want) return *util::utf16_to_utf8(units);
    // A continuation must hold at least its flag byte, which is read without another check below.
    if (++i >= recs.size() || recs[i].type != 0x003C || recs[i].data.empty()) return std::nullopt;
    d = recs[i].data;
    at = 0;
    wide = d[at++] & 1;
  }
}

// Null for a code not listed; callers test for it and leave such a cell out.
const char* error_text(unsigned char code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return nullptr;
  }
}

CellValue number_value(double v) {
  CellValue c;
  c.kind = CellKind::Number;
  c.number = v;
  return c;
}

CellValue bool_value(bool b) {
  CellValue c;
  c.kind = CellKind::Bool;
  c.boolean = b;
  return c;
}

CellValue text_value(CellKind kind, std::string text) {
  CellValue c;
  c.kind = kind;
  c.text = std::move(text);
  return c;
}

}  // namespace

XlsStoredValues read_xls_stored_values(std::string_view file) {
  auto stream = CompoundFile(file).workbook_stream();
  if (!stream) return {};
  auto recs = records(*stream);
  // The globals: a BIFF8 BOF, then the sheets' names and the stream
  // offsets of their BOF records.
  if (recs.empty() || recs[0].type != 0x0809 || recs[0].data.size() < 4 || u16(recs[0].data, 0) != 0x0600) return {};
  std::unordered_map<std::uint32_t, std::string> sheet_at;
  // Records stand back to back, so their offsets follow from their sizes: after a first one with
  // 16 bytes of data, the second starts at 20. Sheets are matched to their BOF records by these.
  std::vector<std::size_t> offsets;  // stream offset of each record
  for (std::size_t i = 0, at = 0; i < recs.size(); ++i) {
    offsets.push_back(at);
    at += 4 + recs[i].data.size();
  }
  for (const auto& r : recs) {
    if (r.type == 0x002F) return {};  // FILEPASS: the rest is encrypted
    if (r.type == 0x000A) break;      // end of the globals
    if (r.type != 0x0085 || r.data.size() < 8) continue;
    std::size_t at = 8, count = static_cast<unsigned char>(r.data[6]);
    bool wide = r.data[7] & 1;
    std::u16string name;
    if (!append_chars(r.data, at, count, wide, name)) return {};
    sheet_at[u32(r.data, 0)] = *util::utf16_to_utf8(name);
  }

  XlsStoredValues out;
  std::vector<SheetCell>* cells = nullptr;
  int depth = 0;  // embedded charts open substreams of their own
  // The cell whose formula's text follows in a STRING record.
  bool string_pending = false;
  std::uint32_t pending_row = 0, pending_col = 0;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto& r = recs[i];
    std::string_view d = r.data;
    if (r.type == 0x0809) {
      if (depth++ == 0) {
        // The pointer stays good as more sheets are added, since an unordered_map does not move
        // its elements. A substream at an offset no sheet gave leaves it null, and its cells are
        // passed over.
        auto it = sheet_at.find(static_cast<std::uint32_t>(offsets[i]));
        cells = it == sheet_at.end() ? nullptr : &out[it->second];
      }
      continue;
    }
    if (r.type == 0x000A) {
      if (depth > 0 && --depth == 0) cells = nullptr;
      continue;
    }
    if (!cells || depth != 1) continue;
    if (r.type == 0x0006 && d.size() >= 20) {
      SheetCell c{u16(d, 0), u16(d, 2), {}};
      // A new formula ends the wait of the one before, so a later text cannot land in the wrong
      // cell.
      string_pending = false;
      // The result takes bytes 6 to 13. With its top two bytes 0xFFFF it would be a NaN as a
      // double, which leaves that pattern free to mark other kinds, told by byte 6.
      if (u16(d, 12) != 0xFFFF) {
        double v;
        std::memcpy(&v, d.data() + 6, sizeof v);
        c.value = number_value(v);
      } else {
        switch (d[6]) {
          case 0:  // the text follows in a STRING record
            string_pending = true;
            pending_row = c.row;
            pending_col = c.col;
            continue;
          case 1: c.value = bool_value(d[8] != 0); break;
          case 2:
            if (!error_text(d[8])) continue;
            c.value = text_value(CellKind::Error, error_text(d[8]));
            break;
          case 3: c.value = text_value(CellKind::Text, {}); break;
          default: continue;
        }
      }
      cells->push_back(std::move(c));
    } else if (r.type == 0x0207 && string_pending) {
      // Other records may stand between the formula and its text, as the wait outlasts them. A
      // text that cannot be read adds no cell.
      if (auto text = string_record(recs, i)) cells->push_back({pending_row, pending_col, text_value(CellKind::Text, std::move(*text))});
      string_pending = false;
    } else if (r.type == 0x0205 && d.size() >= 8) {
      // Byte 7 tells how to read byte 6: zero for a boolean, anything else for an error code.
      unsigned char v = d[6];
      if (d[7] == 0) cells->push_back({u16(d, 0), u16(d, 2), bool_value(v != 0)});
      else if (error_text(v)) cells->push_back({u16(d, 0), u16(d, 2), text_value(CellKind::Error, error_text(v))});
    }
  }
  return out;
}

// The two lists must be separate vectors: the map points into stored, and cells may grow while
// stored is walked.
void apply_stored_values(std::vector<SheetCell>& cells, const std::vector<SheetCell>& stored) {
  std::unordered_map<std::uint64_t, const CellValue*> by_pos;
  // Row and column share one key: row 2, column 3 gives 2 * 2^32 + 3 = 8589934595. Of two stored
  // cells at one position, the later wins.
  for (const auto& s : stored) by_pos[std::uint64_t{s.row} << 32 | s.col] = &s.value;
  for (auto& c : cells) {
    auto it = by_pos.find(std::uint64_t{c.row} << 32 | c.col);
    if (it == by_pos.end()) continue;
    c.value = *it->second;
    // What is left in the map afterwards is what cells lacks. A second cell at the same position
    // keeps its own value.
    by_pos.erase(it);
  }
  for (const auto& s : stored) {
    auto it = by_pos.find(std::uint64_t{s.row} << 32 | s.col);
    // Passes over an earlier duplicate, whose place in the map the last one took.
    if (it == by_pos.end() || it->second != &s.value) continue;
    by_pos.erase(it);
    // An empty text is not worth a new cell, though above it does replace the value of one already
    // there.
    if (!(s.value.kind == CellKind::Text && s.value.text.empty())) cells.push_back(s);
  }
}

}  // namespace pennorak::tools::data
