#include "tools/data/growing_part.h"

#include <new>
#include <system_error>

namespace pennorak::tools::data {

std::unique_ptr<GrowingPart> GrowingPart::start(const ooxml::ZipReader& zip, std::uint64_t index, std::size_t size) {
  std::unique_ptr<GrowingPart> out(new GrowingPart());
  GrowingPart* p = out.get();
  // Pages not cleared first: only the bytes the inflating writes are read.
  try {
    p->text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  try {
    p->thread_ = std::thread([p, &zip, index] {
      // Memory short of what the inflating takes ends it short: the part
      // is then read the other way, which gives the fault its words.
      try {
        auto done = zip.inflate_into(index, p->text_.data(), p->text_.size(), [p](std::size_t ready) {
          p->state_.store(ready, std::memory_order_release);
          p->state_.notify_all();
          return !p->stop_.load(std::memory_order_relaxed);
        });
        p->whole_ = done && *done;
      } catch (const std::bad_alloc&) {
      }
      p->state_.fetch_or(kEnded, std::memory_order_acq_rel);
      p->state_.notify_all();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return out;
}

GrowingPart::~GrowingPart() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::size_t GrowingPart::wait_for(std::size_t n) const {
  for (;;) {
    const std::uint64_t now = state_.load(std::memory_order_acquire);
    if ((now & ~kEnded) >= n || (now & kEnded)) return now & ~kEnded;
    state_.wait(now, std::memory_order_acquire);
  }
}

bool GrowingPart::finish() {
  if (thread_.joinable()) thread_.join();
  return whole_;
}

}  // namespace pennorak::tools::data
