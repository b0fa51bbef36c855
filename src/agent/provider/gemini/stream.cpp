#include "agent/provider/gemini/stream.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kOpen = "<thought>";
constexpr std::string_view kClose = "</thought>";

bool is_proper_prefix_of(std::string_view text, std::string_view tag) {
  return text.size() < tag.size() && tag.starts_with(text);
}

}  // namespace

ThoughtPieces split_thought_content(ThoughtSplitter& splitter, std::string_view piece, bool thought) {
  bool scan = thought;
  if (!splitter.started && thought) {
    splitter.in_thought = true;
  }
  if (!piece.empty()) splitter.started = true;
  if (!scan && !splitter.in_thought && splitter.buffer.empty()) return {"", std::string(piece)};
  splitter.buffer.append(piece);
  return split_thought_tags(splitter, false);
}

ThoughtPieces split_thought_tags(ThoughtSplitter& splitter, bool final) {
  ThoughtPieces out;
  std::string& buf = splitter.buffer;
  while (!buf.empty()) {
    std::string_view view(buf);
    if (view.starts_with(kOpen)) {
      buf.erase(0, kOpen.size());
      splitter.in_thought = true;
      continue;
    }
    if (view.starts_with(kClose)) {
      splitter.in_thought = false;
      out.content.append(view.substr(kClose.size()));
      buf.clear();
      break;
    }
    if (!final && (is_proper_prefix_of(view, kOpen) || is_proper_prefix_of(view, kClose))) break;
    std::size_t lt = view.find('<');
    std::size_t take = lt == std::string_view::npos ? view.size() : (lt == 0 ? 1 : lt);
    (splitter.in_thought ? out.reasoning : out.content).append(view.substr(0, take));
    buf.erase(0, take);
  }
  return out;
}

}  // namespace pennorak::agent
