#pragma once
// The text a compaction hands the model: the head of the history written
// out message by message, followed by the fixed instructions.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"

namespace pennorak::agent {

// English, CRLF line ends; begins with a line break.
extern const std::string_view kCompactionPrompt;

// A transcript longer than this keeps its start and its end only.
inline constexpr std::size_t kTranscriptMaxBytes = 200'000;
inline constexpr std::size_t kTranscriptHeadBytes = 100'000;
inline constexpr std::size_t kTranscriptTailBytes = 99'936;
// The length of the messages part from which the cut applies.
std::size_t transcript_cut_threshold();

// Cuts a text above the limit to its first and last bytes (on character
// boundaries) with a marker naming the bytes left out.
std::string shorten_transcript(std::string text);

// The messages (text only, with their calls) and then the prompt.
std::string build_compaction_transcript(const std::vector<core::Message>& messages,
                                        const std::vector<core::ToolCallRecord>& tool_calls);

}  // namespace pennorak::agent
