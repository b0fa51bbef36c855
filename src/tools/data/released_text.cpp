#include "tools/data/released_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace pennorak::tools::data {
namespace {

// The allocator maps a block this large pages of its own, which hold
// nothing of its bookkeeping but the first page.
constexpr std::size_t kMappedBytes = 32 << 20;

}  // namespace

void ReleasableText::release(std::size_t begin, std::size_t end) {
  if (text_.size() < kMappedBytes || end > text_.size() || begin >= end) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(text_.data());
  // Never the first or last page of the block: the allocator's own bytes lie there.
  const std::uintptr_t low = ((base + std::max<std::size_t>(begin, page)) + page - 1) & ~(page - 1);
  const std::uintptr_t high = (base + std::min(end, text_.size() - page)) & ~(page - 1);
  if (high <= low) return;
  ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

}  // namespace pennorak::tools::data
