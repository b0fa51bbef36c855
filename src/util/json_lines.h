#pragma once
// One JSON object per line over a socket or pipe: how the program talks to
// its helper processes (print view, script host).
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pennorak::util {

// Writes the object as one line (invalid UTF-8 replaced); false when the
// other side is gone.
bool send_json_line(int fd, const nlohmann::json& line);

// Bytes as they arrive, taken out line by line.
class JsonLineBuffer {
 public:
  void append(const char* data, std::size_t n) { buffer_.append(data, n); }
  // The next whole line as a JSON value (discarded when it is not JSON).
  std::optional<nlohmann::json> next();

 private:
  std::string buffer_;
};

}  // namespace pennorak::util
