#pragma once
// Listeners on 127.0.0.1 that count what reaches them: TCP connections, UDP
// datagrams. A TCP port is taken at once and listened on only from start(),
// so a document that names the port can be made first without reaching it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace pennorak::testing {

// A socket of the type bound to a free port on 127.0.0.1; the port goes to
// `port`.
inline int bind_loopback(int type, std::uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

class LoopbackListener {
 public:
  LoopbackListener() { fd_ = bind_loopback(SOCK_STREAM, port_); }
  ~LoopbackListener() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void start() {
    ::listen(fd_, 64);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        hits_.fetch_add(1);
        ::close(c);
      }
    });
  }

  std::uint16_t port() const { return port_; }
  int hits() const { return hits_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> hits_{0};
  std::jthread thread_;
};

// Counts the datagrams sent to its port, from construction on.
class LoopbackUdpListener {
 public:
  LoopbackUdpListener() { fd_ = bind_loopback(SOCK_DGRAM, port_); }
  ~LoopbackUdpListener() { ::close(fd_); }
  LoopbackUdpListener(const LoopbackUdpListener&) = delete;
  LoopbackUdpListener& operator=(const LoopbackUdpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The datagrams that arrived so far (they wait in the socket's queue).
  int datagrams() {
    char buf[2048];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++count_;
    return count_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int count_ = 0;
};

}  // namespace pennorak::testing
