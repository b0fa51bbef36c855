#pragma once
// The serve carrier's HTTP server. Connections wait for their request head
// in one poll loop that holds no thread per connection; only a complete
// head goes on to a worker thread (up to a cap), so slow or idle clients
// never hold back a real request. A connection that does not begin a
// request soon is closed, a request head must arrive whole within a short
// limit, a request whose first line already shows it cannot be let in is
// refused before its headers are read, and past a bound on waiting
// connections the oldest that never carried an authorised request is closed.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pennorak::shell {

struct ConnectionLimits {
  std::chrono::milliseconds idle{1000};  // for the first byte of each request
  std::chrono::milliseconds head{3000};  // for the whole head once it began
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_connections = 256;     // requests handled at once; later ones wait
  std::size_t max_waiting = 512;         // connections waiting for a request head
  int accept_queue = 256;                // connections the system holds until accepted
};

class GuardedServer : public httplib::Server {
 public:
  // Whether a request with this method and target (query included) may go
  // on to its headers.
  using LineCheck = std::function<bool(std::string_view method, std::string_view target)>;

  GuardedServer(ConnectionLimits limits, LineCheck line_allowed);

  ~GuardedServer() override;

  // After binding: the accept queue takes limits.accept_queue connections.
  // The library's own queue of five drops a new connection's first packet
  // whenever a few arrive together, which delays it by a second or more.
  bool widen_accept_queue();

  // From a handler: the connection is closed once its reply is written (the
  // rest of the request was not read).
  static void close_after_reply();
  // From a handler: the request carried a valid token or key, so its
  // connection is kept when waiting connections must make room.
  static void trust_connection();

  class Gate;

 private:
  bool process_and_close_socket(socket_t sock) override;
  friend class Gate;
  // One request whose head is buffered, on a worker thread.
  void serve_one(socket_t sock, std::string buffered, std::size_t requests_left, bool trusted);

  ConnectionLimits limits_;
  LineCheck line_allowed_;
  std::unique_ptr<Gate> gate_;
};

}  // namespace pennorak::shell
