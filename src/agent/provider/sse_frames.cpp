/*
 * Cuts a growing byte buffer into server-sent-event frames and joins the data lines of each into
 * one text. The caller keeps the buffer between calls, so a frame, or even a UTF-8 character, may
 * be split across chunks. At the end of the body, sse_remainder_is_blank tells whether a frame was
 * left unfinished.
 */
#include "agent/provider/sse_frames.h"

#include "util/charset.h"

namespace pennorak::agent {

std::optional<std::string_view> strip_data_prefix(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  line.remove_prefix(5);
  // At most one space goes: "data:  x" gives " x".
  if (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

// The results are views into frame and must be used before its buffer changes.
std::vector<std::string_view> collect_data_lines(std::string_view frame) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= frame.size()) {
    std::size_t lf = frame.find('\n', start);
    std::string_view line = frame.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // The carriage return is dropped only before a line feed; split_sse_frames has already removed
    // one at the very end of the frame.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = strip_data_prefix(line)) out.push_back(*value);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::expected<std::vector<std::string>, ProviderError> split_sse_frames(std::string& buffer, std::string_view bytes) {
  buffer.append(bytes);
  std::vector<std::string> texts;
  std::size_t pos = 0;  // bytes before pos are consumed
  for (;;) {
    // The first line feed followed by "\n" or "\r\n".
    std::size_t lf = buffer.find('\n', pos);
    std::size_t sep_len = 0;
    while (lf != std::string::npos) {
      if (lf + 1 < buffer.size() && buffer[lf + 1] == '\n') {
        sep_len = 2;
        break;
      }
      // A buffer ending in "\n\r" does not match yet. Its bytes stay, and the search finds the
      // separator once the next chunk brings the "\n".
      if (lf + 2 < buffer.size() && buffer[lf + 1] == '\r' && buffer[lf + 2] == '\n') {
        sep_len = 3;
        break;
      }
      lf = buffer.find('\n', lf + 1);
    }
    if (lf == std::string::npos) break;

    std::string_view frame(buffer.data() + pos, lf - pos);
    if (frame.ends_with('\r')) frame.remove_suffix(1);
    if (!util::is_valid_utf8(frame)) {
      // Finished frames are dropped and the bad one stays at the front. Texts gathered earlier in
      // this call are lost with the error.
      buffer.erase(0, pos);
      return std::unexpected(ProviderError::parse("SSE frame is not valid UTF-8"));
    }
    auto lines = collect_data_lines(frame);
    // A frame with no data lines, such as a ": ping" comment, yields no text. "data: a" and "data:
    // b" in one frame yield "a\nb".
    if (!lines.empty()) {
      std::string text;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
      }
      texts.push_back(std::move(text));
    }
    pos = lf + sep_len;
  }
  // Erased once for all frames: "data: 1\n\ndata: 2" returns "1", consumes 9 bytes and leaves
  // "data: 2".
  buffer.erase(0, pos);
  return texts;
}

// A last frame without its closing empty line is not blank, so stream_openai_compat reports a
// parse error for it.
bool sse_remainder_is_blank(std::string_view buffer) {
  for (char c : buffer) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

}  // namespace pennorak::agent
