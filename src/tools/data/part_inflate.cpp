/*
 * Runs one producer thread that inflates a part while its reader consumes the bytes. The thread
 * publishes its progress in state_, and in the windowed form the reader publishes its own in
 * taken_; both are running totals from the part's start, reduced modulo the window only to find a
 * place in the ring. A whole part is read through wait_for and finish, a windowed one through
 * repeated pull calls. The factories fill the buffer and pieces_ before start, since the thread
 * uses them without a lock.
 */
#include "tools/data/part_inflate.h"

#include <cstring>
#include <new>
#include <system_error>

#include "tools/data/memory_short.h"
#include "util/charset.h"

namespace pennorak::tools::data {

std::unique_ptr<PartInflate> PartInflate::whole(const ooxml::ZipReader& zip, std::uint64_t index, std::size_t size) {
  std::unique_ptr<PartInflate> out(new PartInflate());
  // Pages not cleared first: only the bytes the inflating writes are read.
  try {
    out->buf_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!out->start(&zip, index)) return nullptr;
  return out;
}

bool PartInflate::allocate_window(std::size_t window) {
  windowed_ = true;
  try {
    // At least one byte, as put and pull take positions modulo the size and zero would divide by
    // zero.
    buf_.resize_and_overwrite(std::max<std::size_t>(window, 1), [](char*, std::size_t n) { return n; });
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::unique_ptr<PartInflate> PartInflate::windowed(const ooxml::ZipReader& zip, std::uint64_t index,
                                                   std::size_t window) {
  std::unique_ptr<PartInflate> out(new PartInflate());
  if (!out->allocate_window(window) || !out->start(&zip, index)) return nullptr;
  return out;
}

std::unique_ptr<PartInflate> PartInflate::windowed(const ooxml::ZipReader::Packed& packed, std::size_t window) {
  return windowed(std::make_unique<ooxml::PackedPieces>(packed), window);
}

std::unique_ptr<PartInflate> PartInflate::windowed(std::unique_ptr<ooxml::PackedPieces> pieces, std::size_t window) {
  std::unique_ptr<PartInflate> out(new PartInflate());
  out->pieces_ = std::move(pieces);
  // No zip reader is needed: with pieces_ set, the thread takes run_packed and never touches zip.
  if (!out->allocate_window(window) || !out->start(nullptr, 0)) return nullptr;
  return out;
}

bool PartInflate::start(const ooxml::ZipReader* zip, std::uint64_t index) {
  try {
    thread_ = std::thread([this, zip, index] {
      // Memory short of what the inflating takes ends it with that fault,
      // on this thread as anywhere: an exception leaving it would end the
      // process.
      try {
        if (pieces_) run_packed(*pieces_);
        else if (windowed_) run_windowed(*zip, index);
        else run_whole(*zip, index);
      } catch (const std::bad_alloc&) {
        short_of_memory_ = true;
      }
      // Sets the flag without disturbing the byte count, so waiters still learn how much came
      // before the end; the release makes the plain result fields visible with it.
      state_.fetch_or(kEnded, std::memory_order_acq_rel);
      state_.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void PartInflate::run_whole(const ooxml::ZipReader& zip, std::uint64_t index) {
  // Short of memory, the part is then read the other way, which gives the
  // fault its words.
  auto done = zip.inflate_into(index, buf_.data(), buf_.size(), [this](std::size_t ready) {
    state_.store(ready, std::memory_order_release);
    state_.notify_all();
    return !stop_.load(std::memory_order_relaxed);
  });
  whole_ = done && *done;
}

bool PartInflate::put(std::string_view chunk, std::uint64_t& written) {
  const std::uint64_t window = buf_.size();
  while (!chunk.empty()) {
    // Loaded before stop_ is tested: a thread that sees the destructor's UINT64_MAX here is then
    // sure to see stop_ too, and returns before that value can enter the sum for room.
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_relaxed)) return false;
    const std::uint64_t room = window - (written - taken);
    if (room == 0) {
      taken_.wait(taken, std::memory_order_acquire);
      continue;
    }
    // With a window of 8, 13 written and 6 taken, room is 1 and the byte goes to place 5. A chunk
    // crossing the ring's end is split, and the loop copies the rest from place 0.
    const std::size_t at = written % window;
    const std::size_t n = std::min<std::uint64_t>({room, chunk.size(), window - at});
    std::memcpy(buf_.data() + at, chunk.data(), n);
    written += n;
    chunk.remove_prefix(n);
    state_.store(written, std::memory_order_release);
    state_.notify_all();
  }
  return true;
}

void PartInflate::run_windowed(const ooxml::ZipReader& zip, std::uint64_t index) {
  std::uint64_t written = 0;
  auto read = zip.read(index, [&](std::string_view chunk) -> std::expected<void, std::string> {
    if (!put(chunk, written)) return std::unexpected(std::string("stopped"));
    return {};
  });
  if (!read) error_ = std::move(read.error());
}

void PartInflate::run_packed(ooxml::PackedPieces& pieces) {
  util::Utf8Pieces utf8;
  std::uint64_t written = 0;
  for (std::string chunk;; chunk.clear()) {
    auto more = pieces.pull(chunk);
    // Checked before put, so a chunk that fails is never handed to the reader; at the end of the
    // pieces the check asks whether the text closed whole.
    if (more && (*more ? !utf8.add(chunk) : !utf8.ended_whole())) more = std::unexpected(std::string(util::kNotUtf8Text));
    if (!more) error_ = std::move(more.error());
    if (!more || !*more || !put(chunk, written)) return;
  }
}

PartInflate::~PartInflate() {
  stop_.store(true);
  // Wakes an inflating that waits for room.
  taken_.store(UINT64_MAX, std::memory_order_release);
  taken_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t PartInflate::wait_for(std::size_t n) const {
  for (;;) {
    const std::uint64_t now = state_.load(std::memory_order_acquire);
    if ((now & ~kEnded) >= n || (now & kEnded)) return now & ~kEnded;
    state_.wait(now, std::memory_order_acquire);
  }
}

bool PartInflate::finish() {
  if (thread_.joinable()) thread_.join();
  return whole_;
}

std::expected<bool, std::string> PartInflate::pull(std::string& out) {
  const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  std::uint64_t now = 0;
  for (;;) {
    now = state_.load(std::memory_order_acquire);
    if ((now & ~kEnded) > taken || (now & kEnded)) break;
    state_.wait(now, std::memory_order_acquire);
  }
  // At most half the window a call: a reader filling a window of its own
  // as large then never has to grow it past half as much again.
  const std::uint64_t window = buf_.size();
  // With a window of 8, 6 taken and 13 ready, the limit is 6 + 4 = 10: two bytes come from places
  // 6 and 7, two from the start of the ring.
  const std::uint64_t ready = std::min<std::uint64_t>(now & ~kEnded, taken + std::max<std::uint64_t>(window / 2, 1));
  if (ready > taken) {
    const std::size_t at = taken % window;
    const std::size_t first = std::min<std::uint64_t>(ready - taken, window - at);
    out.append(buf_.data() + at, first);
    out.append(buf_.data(), ready - taken - first);
    taken_.store(ready, std::memory_order_release);
    taken_.notify_all();
    return true;
  }
  // Reached only when every ready byte has been taken, so text inflated before a fault is still
  // delivered first.
  if (short_of_memory_) return std::unexpected(memory_short_text("the sheet could not be inflated"));
  if (error_) return std::unexpected(*error_);
  return false;
}

}  // namespace pennorak::tools::data
