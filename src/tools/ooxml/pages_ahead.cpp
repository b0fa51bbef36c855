/*
 * Asks for huge pages for a buffer and has a thread populate them ahead of the writer. The
 * destructor stops and joins that thread, so the buffer and the written counter must outlive the
 * object. A refused request or a thread that cannot start is ignored, and pages then come on first
 * touch.
 */
#include "tools/ooxml/pages_ahead.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace pennorak::tools::ooxml {
namespace {

constexpr std::uintptr_t kHuge = 2 << 20;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // refused by kernels before 5.14
#endif

// The whole huge pages within [p, p + n), asked for as such: empty when
// the buffer holds none.
std::pair<std::uintptr_t, std::uintptr_t> huge_range(char* p, std::size_t n) {
  // The start rounds up and the end down: 6 MiB from address 3 MiB gives [4 MiB, 8 MiB).
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end <= begin) return {0, 0};
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  return {begin, end};
}

}  // namespace

void huge_pages(char* p, std::size_t n) { huge_range(p, n); }

PagesAhead::PagesAhead(char* p, std::size_t n, const std::atomic<std::size_t>* written) {
  const auto [begin, end] = huge_range(p, n);
  if (end <= begin) return;
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(p);
  try {
    thread_ = std::thread([this, begin, end, base, written] {
      constexpr std::uintptr_t kStep = 4 << 20;
      for (std::uintptr_t at = begin; at < end && !stop_.load(std::memory_order_relaxed); at += kStep) {
        // Distance is measured from p, not from the first huge page. stop_ is tested here too, or
        // a stalled writer would block the join.
        while (written && at - base > written->load(std::memory_order_relaxed) + kPaced &&
               !stop_.load(std::memory_order_relaxed))
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (::madvise(reinterpret_cast<void*>(at), std::min<std::uintptr_t>(kStep, end - at), kPopulateWrite) != 0)
          break;
      }
    });
  } catch (const std::system_error&) {
  }
}

PagesAhead::~PagesAhead() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace pennorak::tools::ooxml
