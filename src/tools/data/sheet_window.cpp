#include "tools/data/sheet_window.h"

#include <algorithm>

namespace pennorak::tools::data {

namespace xml = util::xml;

namespace {

// Runs of text come whole: one the window's end cuts is known by its end.
constexpr xml::Options kOptions{.trim_text = false};

}  // namespace

SheetWindow::SheetWindow(PartPull pull, WindowSize size) : pull_(std::move(pull)), size_(size) {
  // What is left past the rows read and a pull as large as the window fit
  // without moving it (pages are only taken as they are written).
  buf_.reserve(2 * size_.bytes + size_.ahead);
  fill(size_.bytes);
  reader_.emplace(buf_, kOptions);
}

std::string_view SheetWindow::head() { return std::string_view(buf_).substr(0, 4); }

void SheetWindow::fill(std::size_t target) {
  do {
    if (ended_ || failure_) return;
    auto more = pull_(buf_);
    if (!more) failure_ = std::move(more.error());
    else if (!*more) ended_ = true;
  } while (buf_.size() < target);
  most_held_ = std::max(most_held_, buf_.size());
}

std::vector<std::string_view> SheetWindow::hold_open() {
  // The names may lie in the window or in what was held before: copied
  // first, then swapped in, so none is read after it is gone.
  std::vector<std::string> names(reader_->open_elements().begin(), reader_->open_elements().end());
  held_ = std::move(names);
  return {held_.begin(), held_.end()};
}

void SheetWindow::slide(std::size_t to, bool refill) {
  auto open = hold_open();
  buf_.erase(0, to);
  base_ += to;
  if (refill) fill(size_.bytes);
  reader_.emplace(buf_, 0, std::move(open), kOptions);
}

std::expected<xml::Event, xml::Error> SheetWindow::next() {
  for (;;) {
    const std::size_t pos = reader_->position();
    auto ev = reader_->next();
    if (!ended_ && !failure_) {
      // The window's end cut this event short, or is no end of the part:
      // read it again with more of the part in.
      const bool cut = !ev || ev->kind == xml::EventKind::Eof ||
                       (ev->kind == xml::EventKind::Text && ev->end == buf_.size());
      if (cut) {
        // An event read in part left the reader's open elements as they were.
        auto open = hold_open();
        // A long run of markup with no row end: the window grows by as much
        // as it holds past the event, so it is read again only a few times.
        fill(buf_.size() + std::max(size_.bytes / 2, buf_.size() - pos));
        reader_.emplace(buf_, pos, std::move(open), kOptions);
        continue;
      }
    }
    if (!ev) {
      auto error = std::move(ev.error());
      error.offset += base_;
      return std::unexpected(std::move(error));
    }
    return ev;
  }
}

const std::optional<std::string>& SheetWindow::finish() {
  std::string rest;
  while (!ended_ && !failure_) {
    rest.clear();
    auto more = pull_(rest);
    if (!more) failure_ = std::move(more.error());
    else if (!*more) ended_ = true;
  }
  return failure_;
}

}  // namespace pennorak::tools::data
