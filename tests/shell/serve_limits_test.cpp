// The serve carrier under clients that send too much, too slowly or nothing
// at all, spoken to over raw loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "shell/serve_carrier.h"
#include "support/temp_dir.h"

namespace pennorak::shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A loopback client socket. Many of them connect at once: a connect may
// wait a second for the kernel to retry when its port was just closed.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, bool wait = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    connected_ = rc == 0;
    if (!connected_ && errno == EINPROGRESS && wait) finish_connect(milliseconds(10000));
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool finish_connect(milliseconds limit) {
    if (!connected_) {
      pollfd p{fd_, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      connected_ = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                   ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (connected_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return connected_;
  }
  bool connected() const { return connected_; }
  // False once the peer stopped taking bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes or the time runs out; closed tells
  // which.
  std::string read_until_closed(milliseconds limit, bool* closed = nullptr) {
    std::string out;
    auto deadline = Clock::now() + limit;
    if (closed) *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ServeLimitsTest : public ::testing::Test {
 protected:
  void start(ServeSettings settings = {}) {
    auto s = core::build_app_state(dir.path() / "data");
    ASSERT_TRUE(s) << s.error();
    auto c = ServeCarrier::start(*s, std::move(settings));
    ASSERT_TRUE(c) << c.error();
    carrier = std::move(*c);
  }
  void TearDown() override {
    if (carrier) carrier->stop();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(carrier->port()); }
  std::string command_line(const std::string& name) const {
    return "POST /ipc/" + name + "?token=" + carrier->token() + " HTTP/1.1\r\nHost: " + host() + "\r\n";
  }
  // A real command is answered. The wait only guards against a hang: the
  // tests that use it keep the other clients' limits far longer, so a reply
  // within it shows the real request was not queued behind them.
  void expect_answered(milliseconds guard = std::chrono::seconds(60)) {
    RawConnection c(carrier->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(command_line("list_models") + "Connection: close\r\nContent-Length: 2\r\n\r\n{}"));
    bool closed = false;
    std::string reply = c.read_until_closed(guard, &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
    EXPECT_TRUE(closed);
  }

  testing::TempDir dir;
  std::unique_ptr<ServeCarrier> carrier;
};

TEST_F(ServeLimitsTest, ChunkedBodyPastTheLimitIsRefused) {
  start();
  RawConnection c(carrier->port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(command_line("list_models") + "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 20, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  bool sent = true;
  for (int i = 0; i < 64 && sent; ++i) sent = c.send(size_line + chunk + "\r\n");
  if (sent) sent = c.send("1\r\n \r\n0\r\n\r\n");  // one byte past 64 MiB
  std::string reply = c.read_until_closed(milliseconds(20000));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 200);
  expect_answered();
}

TEST_F(ServeLimitsTest, RequestLineWithoutTheTokenIsRefusedBeforeItsHeaders) {
  start();
  for (std::string line : {"POST /ipc/list_models HTTP/1.1\r\n", "GET /events HTTP/1.1\r\n",
                           "POST /shell/process/exit?token=0 HTTP/1.1\r\n", "GET /%65vents HTTP/1.1\r\n"}) {
    RawConnection c(carrier->port());
    ASSERT_TRUE(c.send(line));
    bool closed = false;
    std::string reply = c.read_until_closed(milliseconds(2000), &closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << line << reply;
    EXPECT_TRUE(closed) << line;
  }
}

TEST_F(ServeLimitsTest, IdleAndSlowConnectionsAreClosed) {
  ServeSettings settings;
  settings.idle_timeout = milliseconds(200);
  settings.header_timeout = milliseconds(400);
  start(std::move(settings));

  RawConnection idle(carrier->port());
  bool closed = false;
  idle.read_until_closed(milliseconds(3000), &closed);
  EXPECT_TRUE(closed);

  // A header line every 100 ms never lets the idle limit run out; only the
  // limit on the whole head cuts it.
  RawConnection slow(carrier->port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  bool cut = false;
  for (int i = 0; i < 600 && !cut; ++i) {
    slow.read_until_closed(milliseconds(100), &cut);
    if (!cut) cut = !slow.send("X-Slow: " + std::to_string(i) + "\r\n");
  }
  EXPECT_TRUE(cut);
}

TEST_F(ServeLimitsTest, SlowAndIdleClientsWithoutTheTokenDoNotStallRealRequests) {
  // Limits far past the hang guard: a server that waited on these clients
  // would answer the real request only after them.
  ServeSettings settings;
  settings.idle_timeout = std::chrono::minutes(5);
  settings.header_timeout = std::chrono::minutes(5);
  start(std::move(settings));
  std::vector<std::unique_ptr<RawConnection>> idle, dribbling;
  for (int i = 0; i < 80; ++i) dribbling.push_back(std::make_unique<RawConnection>(carrier->port(), false));
  for (std::size_t i = 0; i < dribbling.size(); ++i) {
    ASSERT_TRUE(dribbling[i]->finish_connect(milliseconds(10000)));
    dribbling[i]->send(i % 2 ? "GET / HTTP/1.1\r\n" : "POST /ipc/list_models HTTP/1.1\r\n");
  }
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConnection>(carrier->port(), false));
  for (auto& c : idle) ASSERT_TRUE(c->finish_connect(milliseconds(10000)));
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    for (int n = 0; n < 40 && !stop.load(); ++n) {
      for (auto& c : dribbling) c->send("X-Slow: " + std::to_string(n) + "\r\n");
      std::this_thread::sleep_for(milliseconds(150));
    }
  });
  std::this_thread::sleep_for(milliseconds(300));
  expect_answered();
  stop.store(true);
  dribbler.join();
}

TEST_F(ServeLimitsTest, AFloodOfConnectionsWithoutTheTokenLeavesRoomForTheRealOnes) {
  ServeSettings settings;
  settings.idle_timeout = std::chrono::minutes(5);
  settings.header_timeout = std::chrono::minutes(5);
  start(std::move(settings));
  // The page's own connection, already past one authorised request, is
  // kept while the flood comes in.
  RawConnection page(carrier->port());
  ASSERT_TRUE(page.send(command_line("list_models") + "Content-Length: 2\r\n\r\n{}"));
  {
    std::string first;
    for (int i = 0; i < 600 && first.find("\r\n\r\n") == std::string::npos; ++i)
      first += page.read_until_closed(milliseconds(100));
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 200);
  }
  // 4,000 local connections that stay idle or stop half-way through a line.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 4000; ++i) {
    flood.push_back(std::make_unique<RawConnection>(carrier->port(), false));
    if (flood.back()->finish_connect(milliseconds(10000)) && i % 2) flood.back()->send("GET / HTT");
  }
  expect_answered();
  ASSERT_TRUE(page.send(command_line("list_models") + "Connection: close\r\nContent-Length: 2\r\n\r\n{}"));
  bool closed = false;
  std::string again = page.read_until_closed(std::chrono::seconds(60), &closed);
  EXPECT_NE(again.find("HTTP/1.1 200"), std::string::npos) << again.substr(0, 200);
}

}  // namespace
}  // namespace pennorak::shell
