#pragma once
// A large part's text inflated on a thread of its own into a buffer of its
// stated size, so that its reading starts on the bytes already inflated
// while the rest still inflates. Only the bytes below ready() are written.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/ooxml/zip_archive.h"

namespace pennorak::tools::data {

class GrowingPart {
 public:
  // Nothing for an entry the zip layer cannot inflate so, or when no
  // thread could be had. Not counted against the reader's limits. The
  // reader must outlive this.
  static std::unique_ptr<GrowingPart> start(const ooxml::ZipReader& zip, std::uint64_t index, std::size_t size);
  // Stops the inflating and waits for the thread.
  ~GrowingPart();

  // The whole buffer: its stated size, of which [0, ready()) is written.
  std::string& text() { return text_; }
  std::size_t ready() const { return state_.load(std::memory_order_acquire) & ~kEnded; }
  // Waits until at least n bytes are ready or the inflating has ended;
  // the bytes ready then.
  std::size_t wait_for(std::size_t n) const;
  // Waits for the end; true when every byte came, with the size and CRC
  // the entry states.
  bool finish();

 private:
  GrowingPart() = default;

  // The bytes ready, with kEnded set once the inflating has ended: one
  // value, so that a waiter wakes for either.
  static constexpr std::uint64_t kEnded = std::uint64_t(1) << 63;
  std::string text_;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<bool> stop_{false};
  // Read after the thread is joined.
  bool whole_ = false;
  std::thread thread_;
};

// A text as its readers see it: whole, or a growing part's, of which only
// the bytes ready may be read.
class ReadyText {
 public:
  explicit ReadyText(std::string_view whole, const GrowingPart* growing = nullptr)
      : whole_(whole), growing_(growing) {}
  std::string_view whole() const { return whole_; }
  bool growing() const { return growing_ != nullptr; }
  // The bytes readable once n are (shorter only where the inflating ended
  // short of n): every byte ready by then.
  std::string_view at_least(std::size_t n) const {
    return growing_ ? whole_.substr(0, growing_->wait_for(std::min(n, whole_.size()))) : whole_;
  }

 private:
  std::string_view whole_;
  const GrowingPart* growing_;
};

}  // namespace pennorak::tools::data
