#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace pennorak::tools::ooxml {

// Asks for huge pages for the whole 2 MiB pages within [p, p + n), where
// the system grants them: one fault for each instead of 512, for a large
// buffer about to be written by several threads at once.
void huge_pages(char* p, std::size_t n);

// A large buffer not yet written, faulted in ahead of its writer: by huge
// pages where the system grants them, on a thread of its own, as the
// faults (and the system's making room for huge pages) cost as much as the
// inflating. Faulting in changes no byte, wherever the writer is.
class PagesAhead {
 public:
  // With written, at most kPaced bytes ahead of the count it holds, so
  // that pages let go of behind the writer are not outrun by those
  // faulted in ahead of it.
  PagesAhead(char* p, std::size_t n, const std::atomic<std::size_t>* written = nullptr);
  ~PagesAhead();
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

 private:
  static constexpr std::size_t kPaced = 16 << 20;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pennorak::tools::ooxml
