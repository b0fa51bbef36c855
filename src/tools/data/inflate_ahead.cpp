#include "tools/data/inflate_ahead.h"

#include <new>
#include <system_error>

#include "tools/data/memory_short.h"

namespace pennorak::tools::data {
namespace {

// Chunks are handed over in pieces of about this size, so the queue's
// lock is taken a few hundred times for a large part, not per read.
constexpr std::size_t kPiece = 256 << 10;

}  // namespace

std::unique_ptr<InflateAhead> InflateAhead::start(const ooxml::ZipReader& zip, std::uint64_t index,
                                                  std::size_t ahead_bytes) {
  std::unique_ptr<InflateAhead> out(new InflateAhead(ahead_bytes));
  try {
    out->thread_ = std::thread([p = out.get(), &zip, index] { p->run(zip, index); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return out;
}

InflateAhead::~InflateAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void InflateAhead::run(const ooxml::ZipReader& zip, std::uint64_t index) {
  // Memory short of a piece ends the inflating with that fault, on this
  // thread as anywhere: an exception leaving it would end the process.
  bool short_of_memory = false;
  std::expected<void, std::string> read;
  try {
    std::string piece;
    auto hand_over = [&]() -> bool {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || queued_ < ahead_; });
      if (stop_) return false;
      queued_ += piece.size();
      queue_.push_back(std::move(piece));
      piece = std::string();
      changed_.notify_all();
      return true;
    };
    read = zip.read(index, [&](std::string_view chunk) -> std::expected<void, std::string> {
      if (piece.empty()) piece.reserve(kPiece);
      piece.append(chunk);
      if (piece.size() >= kPiece && !hand_over()) return std::unexpected(std::string("stopped"));
      return {};
    });
    if (read && !piece.empty()) hand_over();
  } catch (const std::bad_alloc&) {
    short_of_memory = true;
  }
  std::lock_guard lock(mutex_);
  short_of_memory_ = short_of_memory;
  if (!short_of_memory && !read) error_ = std::move(read.error());
  done_ = true;
  changed_.notify_all();
}

std::expected<bool, std::string> InflateAhead::pull(std::string& out) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_ || !queue_.empty(); });
  if (!queue_.empty()) {
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= piece.size();
    changed_.notify_all();
    lock.unlock();
    out.append(piece);
    return true;
  }
  if (short_of_memory_) return std::unexpected(memory_short_text("the sheet could not be inflated"));
  if (error_) return std::unexpected(*error_);
  return false;
}

}  // namespace pennorak::tools::data
