#pragma once
// Gemini puts its thoughts into the ordinary content between the tags
// "<thought>" and "</thought>". The splitter separates them from the
// answer across pieces that may cut a tag anywhere.
#include <string>
#include <string_view>

namespace pennorak::agent {

struct ThoughtSplitter {
  std::string buffer;  // text not yet given out: a possible partial tag
  bool in_thought = false;
  bool started = false;  // a non-empty piece has been fed
};

struct ThoughtPieces {
  std::string reasoning;
  std::string content;
};

// Feeds one content piece with its delta's thought flag.
ThoughtPieces split_thought_content(ThoughtSplitter& splitter, std::string_view piece, bool thought);
// Scans the buffer; with final set (end of stream) a partial tag is given
// out as text too.
ThoughtPieces split_thought_tags(ThoughtSplitter& splitter, bool final);

}  // namespace pennorak::agent
