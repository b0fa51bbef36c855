#pragma once
// A part's text inflated on a thread of its own while it is read, one way
// for every reading: into a buffer of the part's stated size, whose
// reading starts on the bytes already inflated, or through a window, at
// most a bounded amount ahead of the bytes the reader has taken, which are
// let go of as they are taken.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/ooxml/zip_archive.h"

namespace pennorak::tools::data {

class PartInflate {
 public:
  // The whole part, of its stated size. Nothing for an entry the zip layer
  // cannot inflate so, or when no buffer or thread could be had. Not
  // counted against the reader's limits. The reader must outlive this.
  static std::unique_ptr<PartInflate> whole(const ooxml::ZipReader& zip, std::uint64_t index, std::size_t size);
  // The part through a window of `window` bytes; nothing when no buffer or
  // thread could be had.
  static std::unique_ptr<PartInflate> windowed(const ooxml::ZipReader& zip, std::uint64_t index,
                                               std::size_t window = 8 << 20);
  // The same for an entry's stored bytes read before (packed_again), which
  // must outlive this; its errors are inflate_packed's, and bytes that are
  // not UTF-8 end it with kNotUtf8Text.
  static std::unique_ptr<PartInflate> windowed(const ooxml::ZipReader::Packed& packed, std::size_t window = 8 << 20);
  // The same for stored bytes read as they are inflated (PackedPieces::from).
  static std::unique_ptr<PartInflate> windowed(std::unique_ptr<ooxml::PackedPieces> pieces,
                                               std::size_t window = 8 << 20);
  // Stops the inflating and waits for the thread.
  ~PartInflate();

  // A whole part's buffer: its stated size, of which [0, ready()) is written.
  std::string& text() { return buf_; }
  std::size_t ready() const { return state_.load(std::memory_order_acquire) & ~kEnded; }
  // Waits until at least n bytes are ready or the inflating has ended;
  // the bytes ready then.
  std::size_t wait_for(std::size_t n) const;
  // Waits for the end; true when every byte came, with the size and CRC
  // the entry states.
  bool finish();

  // A windowed part's next bytes appended to out; false once the part has
  // ended; the fault when its inflating failed.
  std::expected<bool, std::string> pull(std::string& out);

 private:
  PartInflate() = default;
  bool start(const ooxml::ZipReader* zip, std::uint64_t index);
  void run_whole(const ooxml::ZipReader& zip, std::uint64_t index);
  void run_windowed(const ooxml::ZipReader& zip, std::uint64_t index);
  void run_packed(ooxml::PackedPieces& pieces);
  // Copies the chunk into the window as room comes; false once stopped.
  bool put(std::string_view chunk, std::uint64_t& written);
  bool allocate_window(std::size_t window);

  // The bytes ready, with kEnded set once the inflating has ended: one
  // value, so that a waiter wakes for either.
  static constexpr std::uint64_t kEnded = std::uint64_t(1) << 63;
  // Whole: the part; windowed: a ring the bytes pass through.
  std::string buf_;
  bool windowed_ = false;
  std::atomic<std::uint64_t> state_{0};
  // Windowed: the bytes the reader has taken, which the inflating may
  // write over; the inflating waits while the window is full.
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<bool> stop_{false};
  // Written before kEnded is set, read after.
  bool whole_ = false, short_of_memory_ = false;
  std::optional<std::string> error_;
  // Windowed from stored bytes: their inflating.
  std::unique_ptr<ooxml::PackedPieces> pieces_;
  std::thread thread_;
};

// A text as its readers see it: whole, or a part's still inflating, of
// which only the bytes ready may be read.
class ReadyText {
 public:
  explicit ReadyText(std::string_view whole, const PartInflate* growing = nullptr) : whole_(whole), growing_(growing) {}
  std::string_view whole() const { return whole_; }
  bool growing() const { return growing_ != nullptr; }
  // The bytes readable once n are (shorter only where the inflating ended
  // short of n): every byte ready by then.
  std::string_view at_least(std::size_t n) const {
    return growing_ ? whole_.substr(0, growing_->wait_for(std::min(n, whole_.size()))) : whole_;
  }

 private:
  std::string_view whole_;
  const PartInflate* growing_;
};

}  // namespace pennorak::tools::data
