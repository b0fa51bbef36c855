/*
 * Turns a message list into one numbered plain text with the compaction prompt at its end, and
 * cuts the middle out if the whole exceeds the byte limit. The cut runs after the prompt is added,
 * so the limit covers both together.
 */
#include "agent/compaction_transcript.h"

#include <fmt/format.h>

#include "agent/request_history.h"

namespace pennorak::agent {
namespace {

// UTF-8 continuation bytes have 10 as their top two bits.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// A messages part of this length plus the prompt is one byte over the limit, the shortest that
// gets cut.
std::size_t transcript_cut_threshold() { return kTranscriptMaxBytes + 1 - kCompactionPrompt.size(); }

// For 250,000 bytes of ASCII the head ends at 100,000 and the tail starts at 150,064, so the
// marker reports 50,064. Head and tail sizes leave 64 bytes below the limit for the marker and for
// a character completed at the tail's start.
std::string shorten_transcript(std::string text) {
  if (text.size() <= kTranscriptMaxBytes) return text;
  std::size_t head_end = kTranscriptHeadBytes;
  while (head_end > 0 && is_continuation(text[head_end])) --head_end;
  // Both ends step back to a character's first byte: the head drops a split character, the tail
  // takes it in whole.
  std::size_t tail_start = text.size() - kTranscriptTailBytes;
  while (tail_start > head_end && is_continuation(text[tail_start])) --tail_start;
  std::string out = text.substr(0, head_end);
  out += fmt::format("\n\n[... omitted {} chars ...]\n\n", tail_start - head_end);
  out.append(text, tail_start, std::string::npos);
  return out;
}

std::string build_compaction_transcript(const std::vector<core::Message>& messages,
                                        const std::vector<core::ToolCallRecord>& tool_calls) {
  std::string text;
  std::size_t number = 0;
  for (const auto& m : history_to_chat_messages(messages, tool_calls, std::nullopt)) {
    text += fmt::format("## Message {}\nRole: {}\nContent:\n", ++number, m.role);
    if (m.content) {
      text += *m.content;
      text += '\n';
    }
    if (m.reasoning_content) {
      text += "Reasoning:\n";
      text += *m.reasoning_content;
      text += '\n';
    }
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls)
        text += fmt::format("ToolCall {}({}): {}\n", call.id, call.name, call.arguments);
    }
  }
  // Placed last because the cut keeps the end of the text; a prompt longer than the tail size
  // would lose its start.
  text += kCompactionPrompt;
  return shorten_transcript(std::move(text));
}

}  // namespace pennorak::agent
