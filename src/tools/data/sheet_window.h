#pragma once
// A sheet part read through a window as it arrives, rather than held
// whole: the tokenizer and the row reader read the window, which moves on
// between rows of the sheetData. An event cut by the window's end is read
// again once more of the part is in; errors name offsets in the whole part.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/xml.h"

namespace pennorak::tools::data {

// Appends the next bytes of a part to out; false once the part has ended.
using PartPull = std::function<std::expected<bool, std::string>(std::string& out)>;

struct WindowSize {
  std::size_t bytes = 4 << 20;    // what the window is filled to
  std::size_t ahead = 256 << 10;  // rows are scanned on while this much is left past them
};

class SheetWindow {
 public:
  // The tokenizer keeps text runs whole, white space and all.
  SheetWindow(PartPull pull, WindowSize size);

  // The first bytes of the part, for a look at its encoding.
  std::string_view head();

  // As xml::Reader::next; an event's views and offsets are into the window
  // and hold until the next call, an error's offset is the part's.
  std::expected<util::xml::Event, util::xml::Error> next();
  std::size_t depth() const { return reader_->depth(); }
  // The part's offset of the window's first byte.
  std::size_t base() const { return base_; }

  // From offset at of the window, where the reader stands between rows,
  // reads rows with read_rows(window, at), which gives the offset past the
  // last row it read, while stopped() does not say otherwise, the window
  // moving on as they are read; the reader goes on past the last row read.
  template <class ReadRows, class Stopped>
  void scan_rows(std::size_t at, ReadRows&& read_rows, Stopped&& stopped) {
    for (;;) {
      const std::size_t stop = read_rows(std::string_view(buf_), at);
      // A row cut by the window's end is read once the rest is in; one the
      // reader leaves with more than that ahead goes to the tokenizer.
      if (stopped() || ended_ || failure_ || buf_.size() - stop >= size_.ahead) {
        if (stop >= size_.bytes / 2) slide(stop);
        else reader_->skip_to(stop);
        return;
      }
      slide(stop, true);
      at = 0;
    }
  }

  // Reads the part to its end; the failure of its reading, if any.
  const std::optional<std::string>& finish();
  const std::optional<std::string>& failure() const { return failure_; }
  // The most the window held.
  std::size_t most_held() const { return most_held_; }

 private:
  // Pulls until the window holds target bytes (at least once), the part
  // ends or its reading fails.
  void fill(std::size_t target);
  // The names of the open elements, kept apart from the window.
  std::vector<std::string_view> hold_open();
  // Drops the window's first bytes, filling it again when asked; the
  // reader goes on where they end.
  void slide(std::size_t to, bool refill = false);

  PartPull pull_;
  WindowSize size_;
  std::string buf_;
  std::size_t base_ = 0;  // the part's offset of the window's first byte
  std::size_t most_held_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
  std::vector<std::string> held_;
  std::optional<util::xml::Reader> reader_;
};

}  // namespace pennorak::tools::data
