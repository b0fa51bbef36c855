#pragma once
// A large part's text whose stretches already read are let go of while
// the rest is read, so that a reading does not hold the whole text beside
// everything it built from it. A stretch let go of is never read again.
#include <cstddef>
#include <string>

namespace pennorak::tools::data {

class ReleasableText {
 public:
  explicit ReleasableText(std::string& text) : text_(text) {}

  // Lets go of the whole pages inside [begin, end), which then read as
  // zeros; a text too small to be mapped pages of its own is kept. Safe
  // from several threads at once, on stretches no one else reads.
  void release(std::size_t begin, std::size_t end);

 private:
  std::string& text_;
};

}  // namespace pennorak::tools::data
