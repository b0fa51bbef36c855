#pragma once
// Cutting a server-sent-event byte stream into the data texts of its
// complete frames.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider/failure.h"

namespace pennorak::agent {

// The value of a data line ("data:" plus at most one space removed), or
// nullopt for every other line.
std::optional<std::string_view> strip_data_prefix(std::string_view line);

// The values of the frame's data lines, in order.
std::vector<std::string_view> collect_data_lines(std::string_view frame);

// Appends bytes to the frame buffer and takes every complete frame off its
// front; returns their data texts in order. A frame that is not UTF-8 is a
// parse error.
std::expected<std::vector<std::string>, ProviderError> split_sse_frames(std::string& buffer, std::string_view bytes);

// True when what is left in the buffer at the end of the body is nothing or
// ASCII white space only.
bool sse_remainder_is_blank(std::string_view buffer);

}  // namespace pennorak::agent
