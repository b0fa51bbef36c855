/*
 * Turns JSON values into newline-ended lines and back: a dump without indentation escapes newlines
 * inside strings, so the first raw newline ends a value.
 */
#include "util/json_lines.h"

#include <sys/socket.h>

#include <cerrno>

namespace pennorak::util {

bool send_json_line(int fd, const nlohmann::json& line) {
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    // One call may take part of the text, so the loop resumes after the bytes already accepted.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<nlohmann::json> JsonLineBuffer::next() {
  std::size_t nl = buffer_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  auto line = nlohmann::json::parse(std::string_view(buffer_).substr(0, nl), nullptr, false);
  buffer_.erase(0, nl + 1);
  return line;
}

}  // namespace pennorak::util
