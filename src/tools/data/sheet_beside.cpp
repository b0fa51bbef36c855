#include "tools/data/sheet_beside.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/work_pool.h"
#include "tools/data/part_inflate.h"
#include "tools/data/xlsx_edit.h"
#include "tools/data/xlsx_reader.h"
#include "tools/ooxml/deflate_stretches.h"

namespace pennorak::tools::data {
namespace {

// The rows of a stretch around the cells written, joined in order.
struct Around {
  RowsAround at;
  std::int64_t first_row = -1;

  void add(std::size_t base, const ScannedRow& row, const WrittenCells& written) {
    std::uint32_t n = 0;
    const auto [p, ec] = std::from_chars(row.r.data(), row.r.data() + row.r.size(), n);
    if (!row.has_r || ec != std::errc() || p != row.r.data() + row.r.size() || n == 0 ||
        static_cast<std::int64_t>(n) - 1 <= at.last_row) {
      at.in_order = false;
      return;
    }
    const std::uint32_t number = n - 1;
    if (first_row < 0) {
      first_row = number;
      at.first_begin = base + row.begin;
    }
    at.last_row = number;
    at.last_end = base + row.end;
    if (number < written.front().first) at.before_begin = base + row.begin;
    if (number > written.back().first && at.after_end == RowsAround::npos) at.after_end = base + row.end;
    const auto from = std::lower_bound(written.begin(), written.end(), std::pair{number, 0u});
    if (from == written.end() || from->first != number) return;
    for (const auto& cell : row.cells) {
      if (!cell.has_f) continue;
      std::uint32_t r = 0, c = 0;
      if (!cell.has_r || !parse_cell_ref(cell.r, r, c) || r != number ||
          std::binary_search(from, written.end(), std::pair{r, c}))
        at.formula_written = true;
    }
  }
  // The next stretch's rows, after these.
  void join(const Around& next) {
    if (next.first_row < 0) {
      at.in_order = at.in_order && next.at.in_order;
      return;
    }
    at.in_order = at.in_order && next.at.in_order && next.first_row > at.last_row;
    if (at.first_begin == RowsAround::npos) at.first_begin = next.at.first_begin;
    if (first_row < 0) first_row = next.first_row;
    at.last_row = next.at.last_row;
    at.last_end = next.at.last_end;
    if (next.at.before_begin != RowsAround::npos) at.before_begin = next.at.before_begin;
    if (at.after_end == RowsAround::npos) at.after_end = next.at.after_end;
    at.formula_written = at.formula_written || next.at.formula_written;
  }
};

// What a piece of formulas holds, about.
std::int64_t held_by(const SheetFormulas& f) {
  std::size_t bytes = f.formulas.capacity() * sizeof(SheetFormulas::Formula) +
                      f.results.capacity() * sizeof(SheetFormulas::Result);
  for (const auto& d : f.decoded) bytes += d->capacity();
  return static_cast<std::int64_t>(bytes);
}

// What the rows told of a sheet name and hold, stretch by stretch; with a
// screen, its formulas told as they are read (the cells of a shared
// formula once the sheet is read, when its first master is known). Past
// the screen's ceiling on what the formulas of a write hold, they are let
// go of as read, told still.
class BesideWatch : public RowWatch {
 public:
  BesideWatch(SheetBeside& out, const WrittenCells* written, BesideScreen screen)
      : out_(out), written_(written), screen_(screen) {}

  void slots(std::size_t count) override {
    slots_.clear();
    slots_.resize(count);
  }
  void on_row(std::size_t slot, std::string_view text, std::size_t base, std::string_view prefix,
              const ScannedRow& row) override {
    // A row read by itself goes straight into the sheet's.
    if (slot == kOne && !one_) {
      pieces_.emplace_back();
      children_.emplace_back();
      one_ = true;
      one_told_ = 0;
      one_held_ = 0;
    }
    Slot& at = slot == kOne ? one_slot_ : slots_[slot];
    SharedIndexes& named = slot == kOne ? out_.named : at.named;
    SheetFormulas& formulas = slot == kOne ? pieces_.back() : at.formulas;
    bool& fuller = slot == kOne ? fuller_ : at.fuller;
    named.add(row);
    for (const auto& cell : row.cells) {
      if (!cell.has_f || fuller) continue;
      const std::size_t had = formulas.formulas.size();
      if (!add_window_formula(text, base, prefix, cell, formulas)) fuller = true;
      else if (screen_.screen && formulas.formulas.size() > had)
        tell(at, formulas, static_cast<std::uint32_t>(had),
             slot == kOne ? std::optional<std::size_t>(pieces_.size() - 1) : std::nullopt);
    }
    // Those read by themselves are counted as they come; let go of, they
    // go as told (their places in the piece counted on).
    if (slot == kOne && !let_go_ && !formulas.formulas.empty()) hold(formulas, one_held_);
    if (slot == kOne && let_go_) {
      brackets_ = brackets_ || formulas.brackets;
      one_told_ += static_cast<std::uint32_t>(formulas.formulas.size());
      formulas = SheetFormulas();
    }
    if (written_) (slot == kOne ? around_ : at.around).add(base, row, *written_);
  }
  void keep(std::size_t slot) override { keep(slots_[slot]); }
  bool fuller() const { return fuller_; }
  const RowsAround& around() const { return around_.at; }
  // The formulas of every stretch, in order, handed to the sheet's, and
  // what the screen told of them.
  void join() {
    if (one_) hold(pieces_.back(), one_held_);
    // A formula naming a table or another book is told by a reading of
    // the tables, which a damaged one refuses: the search takes those.
    if (screen_.screen) out_.may_drop = may_drop_ || one_slot_.may_drop || brackets_ || told_later();
    out_.let_go = let_go_;
    if (let_go_) pieces_.clear();
    out_.pieces = std::move(pieces_);
  }

 private:
  // A shared formula's cell, put off until the sheet is read.
  struct Child {
    std::uint32_t si = 0, index = 0, row = 0, col = 0;
  };
  // The first of a shared formula: its place, cell and text.
  struct Master {
    std::size_t piece = 0;
    std::uint32_t si = 0, index = 0, row = 0, col = 0;
    std::string text;
  };
  struct Slot {
    SharedIndexes named;
    SheetFormulas formulas;
    Around around;
    bool fuller = false;
    bool may_drop = false;
    std::vector<Master> masters;
    std::vector<Child> cells;
    std::vector<CellBox> scratch;
    std::uint64_t left = kLeft;
  };
  static constexpr std::uint64_t kLeft = std::uint64_t(1) << 20;

  // The formula formulas.formulas[k] told, or put off where a shared
  // formula's cell. piece: its piece's number, for a row read by itself;
  // a stretch's is placed when it is kept.
  void tell(Slot& at, const SheetFormulas& formulas, std::uint32_t k, std::optional<std::size_t> piece) {
    const auto& f = formulas.formulas[k];
    if (f.kind == SheetFormulas::Formula::Kind::Shared) {
      const std::uint32_t index = piece ? one_told_ + k : k;
      if (f.text.empty()) {
        (piece ? children_[*piece] : at.cells).push_back({f.si, index, f.row, f.col});
        return;
      }
      if (piece) masters_.try_emplace(f.si, Master{*piece, f.si, index, f.row, f.col, std::string(f.text)});
      else at.masters.push_back({0, f.si, index, f.row, f.col, std::string(f.text)});
    }
    if (screen_.screen->tell(f, f.text, screen_.sheet, at.scratch, at.left) != StaleScreen::Told::Clear) {
      at.may_drop = true;
      if (screen_.hold) screen_.hold->searched.store(true, std::memory_order_relaxed);
    }
    at.scratch.clear();
  }
  // Joined to the sheet's; its formulas kept in order, as a piece (none
  // past the ceiling).
  void keep(Slot& slot) {
    out_.named.join(slot.named);
    fuller_ = fuller_ || slot.fuller;
    may_drop_ = may_drop_ || slot.may_drop;
    if (one_) {
      hold(pieces_.back(), one_held_);
      if (let_go_) pieces_.back() = SheetFormulas();
    }
    const std::size_t piece = pieces_.size();
    for (auto& m : slot.masters) {
      m.piece = piece;
      masters_.try_emplace(m.si, std::move(m));
    }
    std::int64_t counted = 0;
    hold(slot.formulas, counted);
    pieces_.push_back(let_go_ ? SheetFormulas() : std::move(slot.formulas));
    children_.push_back(std::move(slot.cells));
    one_ = false;
    around_.join(slot.around);
    slot = Slot();
  }
  // A piece counted against the ceiling, past the bytes of it counted
  // before; past the ceiling, every piece is let go of, unless a search
  // is known to come (one told it may lose its result, or names a table).
  void hold(const SheetFormulas& piece, std::int64_t& counted) {
    brackets_ = brackets_ || piece.brackets;
    if (let_go_ || !screen_.hold || !screen_.screen) return;
    if (piece.brackets) screen_.hold->searched.store(true, std::memory_order_relaxed);
    const std::int64_t bytes = held_by(piece) - counted;
    counted += bytes;
    if (screen_.hold->left.fetch_sub(bytes) >= bytes || screen_.hold->searched.load(std::memory_order_relaxed)) return;
    let_go_ = true;
    // The rows read by themselves go on counting their places.
    if (one_) one_told_ += static_cast<std::uint32_t>(pieces_.back().formulas.size());
    for (auto& p : pieces_) p = SheetFormulas();
  }
  // The cells of shared formulas, each told by its sheet's first master
  // (one after it tells nothing), side by side by piece.
  bool told_later() {
    std::vector<char> drop(children_.size(), 0);
    core::parallel_for(children_.size(), [&](std::size_t p) {
      std::vector<CellBox> scratch;
      std::uint64_t left = kLeft;
      for (const auto& cell : children_[p]) {
        SheetFormulas::Formula f;
        f.row = f.last_row = cell.row;
        f.col = f.last_col = cell.col;
        f.si = cell.si;
        f.kind = SheetFormulas::Formula::Kind::Shared;
        const auto m = masters_.find(cell.si);
        std::optional<std::string> shifted;
        if (m != masters_.end() && std::pair(m->second.piece, m->second.index) <= std::pair(p, cell.index)) {
          const Master& master = m->second;
          shifted = shift_formula(master.text, std::int64_t(f.row) - master.row, std::int64_t(f.col) - master.col);
        }
        if (screen_.screen->tell(f, shifted, screen_.sheet, scratch, left) != StaleScreen::Told::Clear)
          return void(drop[p] = 1);
        scratch.clear();
      }
    });
    return std::find(drop.begin(), drop.end(), 1) != drop.end();
  }

  SheetBeside& out_;
  const WrittenCells* written_;
  BesideScreen screen_;
  std::vector<Slot> slots_;
  Slot one_slot_;  // the rows read by themselves: what the screen told of them
  std::vector<SheetFormulas> pieces_;
  std::vector<std::vector<Child>> children_;  // by piece, the shared formulas' cells put off
  std::unordered_map<std::uint32_t, Master> masters_;  // the first of each shared formula
  bool one_ = false;  // pieces_.back() takes the rows read by themselves
  Around around_;
  bool fuller_ = false;
  bool may_drop_ = false;  // told of the stretches kept
  bool brackets_ = false;  // some formula kept holds a '['
  bool let_go_ = false;
  std::uint32_t one_told_ = 0;  // of the piece of rows read by themselves, formulas let go of
  std::int64_t one_held_ = 0;   // and the bytes of it counted
};

constexpr std::size_t kWindow = 8 << 20;
// Stretches inflate side by side, so a smaller window ahead keeps up.
constexpr std::size_t kStretchWindow = 4 << 20;

// A part deflated in stretches, a window's worth of them at a time
// inflated side by side a window ahead of the rows read, on a thread of its
// own that hands the call's pool on; each stretch held to its size and
// CRC and the whole to UTF-8.
class StretchPull {
 public:
  StretchPull(ooxml::StoredBytes packed, const std::vector<ooxml::Stretch>& stretches)
      : packed_(packed), stretches_(stretches), pool_(core::bound_work_pool()) {
    thread_ = std::thread([this] { run(); });
  }
  ~StretchPull() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  std::expected<bool, std::string> operator()(std::string& out) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      if (error_) return std::unexpected(*error_);
      return false;
    }
    std::string got = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    if (out.empty()) std::swap(out, got);
    else out.append(got);
    lock.lock();
    spare_.push_back(std::move(got));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

 private:
  void run() {
    const core::UseWorkPool use(pool_);
    util::Utf8Pieces utf8;
    std::size_t next = 0;
    std::optional<std::string> error;
    while (next < stretches_.size() && !error) {
      std::string buf;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || ready_.empty(); });
        if (stop_) return;
        if (!spare_.empty()) {
          buf = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      std::size_t end = next, bytes = 0;
      while (end < stretches_.size() && (end == next || bytes + stretches_[end].size <= kStretchWindow))
        bytes += stretches_[end++].size;
      bool ok = true;
      // The size is the one asked for: the count handed on may be more
      // where the buffer moves.
      buf.clear();
      buf.resize_and_overwrite(bytes, [&](char* p, std::size_t) {
        ok = ooxml::inflate_stretches_into(packed_, stretches_, next, end, p);
        return bytes;
      });
      next = end;
      if (!ok) error = "the stretches do not hold for the part";
      else if (!utf8.add(buf) || (next == stretches_.size() && !utf8.ended_whole())) error = std::string(util::kNotUtf8Text);
      {
        std::lock_guard lock(mutex_);
        if (!error) ready_.push_back(std::move(buf));
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    ended_ = true;
    changed_.notify_all();
  }

  ooxml::StoredBytes packed_;
  const std::vector<ooxml::Stretch>& stretches_;
  core::WorkPool* pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> ready_;
  std::vector<std::string> spare_;
  std::optional<std::string> error_;
  bool ended_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace

bool SheetBeside::holds_formulas() const {
  return let_go || std::any_of(pieces.begin(), pieces.end(), [](const SheetFormulas& p) { return !p.formulas.empty(); });
}

SheetFormulas SheetBeside::formulas() {
  SheetFormulas all = joined(pieces);
  pieces.clear();
  return all;
}

namespace {

// The sheet read from the text source hands on, of the part's stated size.
std::optional<SheetBeside> read_from(const PartPull& source, std::uint64_t size, std::size_t window,
                                     std::string_view part, const WrittenCells* written,
                                     ooxml::StretchDeflater* again, BesideScreen screen) {
  auto next = [&](std::string& more) -> std::expected<bool, std::string> {
    const std::size_t before = more.size();
    auto got = source(more);
    if (got && *got && again && !again->add(std::string_view(more).substr(before)))
      return std::unexpected(std::string("Compression failed"));
    return got;
  };
  std::string first;
  if (auto got = next(first); !got || !*got) return std::nullopt;
  SheetBeside out;
  out.form = util::part_form(first);
  if (out.form.encoding != util::PartForm::Encoding::Utf8) return std::nullopt;
  PartPull pull = [&](std::string& more) -> std::expected<bool, std::string> {
    if (first.empty()) return next(more);
    more.append(first);
    first = std::string();
    return true;
  };
  BesideWatch watch(out, written, screen);
  const SheetContext context{nullptr, part, size, nullptr, kMaxRangeCells, &watch};
  const auto read = visit_sheet_stream(pull, {}, CellVisitor(), nullptr,
                                       WindowSize{window}, nullptr, context);
  if (!read || watch.fuller() || watch.untold || out.named.unread) return std::nullopt;
  watch.join();
  if (written) out.around = watch.around();
  return out;
}

}  // namespace

std::optional<SheetBeside> read_beside(const ooxml::ZipReader::Packed& packed, std::string_view part,
                                       const std::vector<ooxml::Stretch>& stretches, const WrittenCells* written,
                                       ooxml::StretchDeflater* again, BesideScreen screen) {
  if (!stretches.empty()) return read_beside(packed.packed, packed.size, part, stretches, written, again, screen);
  if (written && written->empty()) return std::nullopt;
  // Inflated on a thread of its own a window ahead of the rows read. One
  // deflated anew as it is read holds its stretches besides: a smaller
  // window keeps what it holds the same.
  const std::size_t window = again ? kStretchWindow : kWindow;
  const auto inflate = PartInflate::windowed(packed, window);
  if (!inflate) return std::nullopt;
  return read_from([&](std::string& more) { return inflate->pull(more); }, packed.size, window, part, written, again,
                   screen);
}

std::optional<SheetBeside> read_beside(const ooxml::StoredBytes& packed, std::uint64_t size, std::string_view part,
                                       const std::vector<ooxml::Stretch>& stretches, const WrittenCells* written,
                                       ooxml::StretchDeflater* again, BesideScreen screen) {
  if (stretches.empty() || (written && written->empty())) return std::nullopt;
  // A window of stretches at a time inflated side by side, a window ahead
  // of the rows read.
  StretchPull stretched(packed, stretches);
  return read_from([&](std::string& more) { return stretched(more); }, size, kStretchWindow, part, written, again,
                   screen);
}

std::optional<SheetBeside> read_beside(const ooxml::ZipReader& zip, std::uint64_t index, std::string_view part,
                                       BesideScreen screen, const WrittenCells* written,
                                       ooxml::StretchDeflater* again) {
  if (written && written->empty()) return std::nullopt;
  auto pieces = ooxml::PackedPieces::from(zip, index);
  if (!pieces || !*pieces) return std::nullopt;
  const std::uint64_t size = (**pieces)->size();
  const std::size_t window = again ? kStretchWindow : kWindow;
  const auto inflate = PartInflate::windowed(std::move(**pieces), window);
  if (!inflate) return std::nullopt;
  return read_from([&](std::string& more) { return inflate->pull(more); }, size, window, part, written, again, screen);
}

}  // namespace pennorak::tools::data
