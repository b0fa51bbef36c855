#pragma once
// The bytes of a ZIP entry inflated on a thread of its own, at most a
// bounded amount ahead of the reader taking them.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/ooxml/zip_archive.h"

namespace pennorak::tools::data {

class InflateAhead {
 public:
  // Nothing when no thread could be had. The reader must outlive this.
  static std::unique_ptr<InflateAhead> start(const ooxml::ZipReader& zip, std::uint64_t index,
                                             std::size_t ahead_bytes = 8 << 20);
  // Stops the inflating and waits for the thread.
  ~InflateAhead();

  // Appends the next bytes to out; false once the entry has ended; the
  // reader's error when it failed.
  std::expected<bool, std::string> pull(std::string& out);

 private:
  explicit InflateAhead(std::size_t ahead_bytes) : ahead_(ahead_bytes) {}
  void run(const ooxml::ZipReader& zip, std::uint64_t index);

  std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool done_ = false, stop_ = false, short_of_memory_ = false;
  std::optional<std::string> error_;
  std::thread thread_;
};

}  // namespace pennorak::tools::data
