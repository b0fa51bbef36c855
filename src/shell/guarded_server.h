#pragma once
// The serve carrier's HTTP server. Every connection has its own thread (up
// to a cap), so slow or idle clients never hold back the others; a
// connection that does not begin a request soon is closed, a request head
// must arrive whole within a short limit, and a request whose first line
// already shows it cannot be let in is refused before its headers are read.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace pennorak::shell {

struct ConnectionLimits {
  std::chrono::milliseconds idle{1000};  // for the first byte of each request
  std::chrono::milliseconds head{3000};  // for the whole head once it began
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_connections = 256;     // handled at once; later ones wait
};

class GuardedServer : public httplib::Server {
 public:
  // Whether a request with this method and target (query included) may go
  // on to its headers.
  using LineCheck = std::function<bool(std::string_view method, std::string_view target)>;

  GuardedServer(ConnectionLimits limits, LineCheck line_allowed);

  // From a handler: the connection is closed once its reply is written (the
  // rest of the request was not read).
  static void close_after_reply();

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  LineCheck line_allowed_;
};

}  // namespace pennorak::shell
