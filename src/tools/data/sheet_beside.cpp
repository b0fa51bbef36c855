#include "tools/data/sheet_beside.h"

#include <string>
#include <vector>

#include "tools/data/part_inflate.h"
#include "tools/data/xlsx_reader.h"

namespace pennorak::tools::data {
namespace {

// What the rows told of a sheet name and hold, stretch by stretch.
class BesideWatch : public RowWatch {
 public:
  explicit BesideWatch(SheetBeside& out) : out_(out) {}

  void slots(std::size_t count) override {
    slots_.clear();
    slots_.resize(count);
  }
  void on_row(std::size_t slot, std::string_view text, std::size_t base, std::string_view prefix,
              const ScannedRow& row) override {
    // A row read by itself goes straight into the sheet's.
    SharedIndexes& named = slot == kOne ? out_.named : slots_[slot].named;
    SheetFormulas& formulas = slot == kOne ? out_.formulas : slots_[slot].formulas;
    bool& fuller = slot == kOne ? fuller_ : slots_[slot].fuller;
    named.add(row);
    for (const auto& cell : row.cells)
      if (cell.has_f && !fuller && !add_window_formula(text, base, prefix, cell, formulas)) fuller = true;
  }
  void keep(std::size_t slot) override { keep(slots_[slot]); }
  bool fuller() const { return fuller_; }

 private:
  struct Slot {
    SharedIndexes named;
    SheetFormulas formulas;
    bool fuller = false;
  };
  // Joined to the sheet's.
  void keep(Slot& slot) {
    out_.named.join(slot.named);
    fuller_ = fuller_ || slot.fuller;
    append_formulas(out_.formulas, slot.formulas);
    slot = Slot();
  }

  SheetBeside& out_;
  std::vector<Slot> slots_;
  bool fuller_ = false;
};

}  // namespace

std::optional<SheetBeside> read_beside(const ooxml::ZipReader::Packed& packed, std::string_view part) {
  // Inflated on a thread of its own a window ahead of the rows read.
  constexpr std::size_t kWindow = 8 << 20;
  auto inflate = PartInflate::windowed(packed, kWindow);
  if (!inflate) return std::nullopt;
  std::string first;
  if (auto got = inflate->pull(first); !got || !*got) return std::nullopt;
  SheetBeside out;
  out.form = util::part_form(first);
  if (out.form.encoding != util::PartForm::Encoding::Utf8) return std::nullopt;
  PartPull pull = [&](std::string& more) -> std::expected<bool, std::string> {
    if (first.empty()) return inflate->pull(more);
    more.append(first);
    first = std::string();
    return true;
  };
  BesideWatch watch(out);
  const SheetContext context{nullptr, part, packed.size, nullptr, kMaxRangeCells, &watch};
  const auto read = visit_sheet_stream(pull, {}, CellVisitor(), nullptr, WindowSize{kWindow}, nullptr, context);
  if (!read || watch.fuller() || watch.untold || out.named.unread) return std::nullopt;
  return out;
}

}  // namespace pennorak::tools::data
