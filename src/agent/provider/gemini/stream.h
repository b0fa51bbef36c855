#pragma once
// Reading a Gemini stream. Gemini puts its thoughts into the ordinary
// content between the tags "<thought>" and "</thought>"; the splitter
// separates them from the answer across pieces that may cut a tag
// anywhere.
#include <string>
#include <string_view>

#include "agent/provider/sse_tools.h"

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

// The accumulator of a Gemini stream: thoughts split from the answer, the
// replay metadata collected and checked at the end.
StreamAccumulator new_gemini_accumulator(std::string_view api_model);

}  // namespace pennorak::agent
