#pragma once
// A large part's text whose stretches already read are let go of while
// the rest is read, so that a reading does not hold the whole text beside
// everything it built from it. Whoever reads a stretch let go brings the
// text back first, read again from the package.
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace pennorak::tools::data {

class ReleasableText {
 public:
  explicit ReleasableText(std::string& text) : text_(text) {}

  // Lets go of the whole pages inside [begin, end), which then read as
  // zeros; a text too small to be mapped pages of its own is kept. Safe
  // from several threads at once, on stretches no one else reads.
  void release(std::size_t begin, std::size_t end);
  bool released() const { return released_.load(); }
  // The text as it was, from reread (the part read again), when any of it
  // was let go; an error when what comes back differs in size.
  std::expected<void, std::string> restore(const std::function<std::expected<std::string, std::string>()>& reread);

 private:
  std::string& text_;
  std::atomic<bool> released_{false};
};

}  // namespace pennorak::tools::data
