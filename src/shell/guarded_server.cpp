#include "shell/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace pennorak::shell {
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_close_after_reply = false;

// Ready for the events, or false when the time ran out or poll failed.
bool wait_for(int sock, short events, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{sock, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::chrono::milliseconds to_ms(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// A socket stream that first gives back what the head stage already read.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(int sock, std::chrono::milliseconds read_limit, std::chrono::milliseconds write_limit)
      : sock_(sock), read_limit_(read_limit), write_limit_(write_limit) {}

  bool is_readable() const override { return buffered() > 0 || wait_for(sock_, POLLIN, read_limit_); }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_limit_); }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() > 0) {
      std::size_t n = std::min(size, buffered());
      std::memcpy(ptr, buf_.data() + pos_, n);
      consume(n);
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(sock_, POLLIN, read_limit_)) return -1;
    return receive(ptr, size);
  }

  // A response head is held back and leaves in one send with the first
  // bytes of its body, so a reply is not split into two small segments.
  ssize_t write(const char* ptr, size_t size) override {
    std::string_view data(ptr, size);
    if (held_.empty() && data.starts_with("HTTP/1.") && data.ends_with("\r\n\r\n")) {
      held_.assign(data);
      return static_cast<ssize_t>(size);
    }
    if (!send_all(held_, data)) return -1;
    held_.clear();
    return static_cast<ssize_t>(size);
  }

  // Sends a held head that no body followed (an empty reply).
  bool flush() {
    if (held_.empty()) return true;
    bool ok = send_all(held_, {});
    held_.clear();
    return ok;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Whether a request begins within the limit (or is already buffered).
  bool wait_request(std::chrono::milliseconds limit) const {
    return buffered() > 0 || wait_for(sock_, POLLIN, limit);
  }

  enum class Head { Ready, Closed, Refused };

  // Reads until the head is complete, refusing on the first line already.
  Head read_head(std::chrono::milliseconds limit, std::size_t max_bytes, const GuardedServer::LineCheck& allowed) {
    auto deadline = Clock::now() + limit;
    bool line_checked = false;
    for (;;) {
      std::string_view pending(buf_.data() + pos_, buffered());
      if (!line_checked) {
        auto eol = pending.find('\n');
        if (eol != std::string_view::npos) {
          if (!line_allowed(pending.substr(0, eol), allowed)) return Head::Refused;
          line_checked = true;
        }
      }
      if (line_checked && (pending.find("\n\r\n") != std::string_view::npos ||
                           pending.find("\n\n") != std::string_view::npos))
        return Head::Ready;
      if (pending.size() > max_bytes) return Head::Closed;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !wait_for(sock_, POLLIN, left)) return Head::Closed;
      char chunk[4096];
      ssize_t n = receive(chunk, sizeof chunk);
      if (n <= 0) return Head::Closed;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static bool line_allowed(std::string_view line, const GuardedServer::LineCheck& allowed) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return true;  // malformed: the parser answers it
    std::string_view method = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    std::string_view target = rest.substr(0, rest.find(' '));
    return !allowed || allowed(method, target);
  }

  bool send_all(std::string_view first, std::string_view second) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    std::size_t index = first.empty() ? 1 : 0;
    while (index < 2) {
      if (parts[index].iov_len == 0) {
        ++index;
        continue;
      }
      if (!is_writable()) return false;
      msghdr msg{};
      msg.msg_iov = parts + index;
      msg.msg_iovlen = 2 - index;
      ssize_t n = ::sendmsg(sock_, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      auto sent = static_cast<std::size_t>(n);
      while (index < 2 && sent >= parts[index].iov_len) sent -= parts[index++].iov_len;
      if (index < 2) {
        parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + sent;
        parts[index].iov_len -= sent;
      }
    }
    return true;
  }

  ssize_t receive(char* ptr, std::size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  std::size_t buffered() const { return buf_.size() - pos_; }
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }

  int sock_;
  std::chrono::milliseconds read_limit_;
  std::chrono::milliseconds write_limit_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string held_;
};

// One thread per connection up to a cap; past it connections wait for the
// next thread to come free. Shutdown joins every thread.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(m_);
    reap();
    if (running_ >= cap_) {
      pending_.push_back(std::move(fn));
      return;
    }
    ++running_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, done, fn = std::move(fn)]() mutable { run(std::move(fn), *done); }), done});
  }

  void shutdown() override {
    std::list<Worker> workers;
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [&] { return running_ == 0; });
      workers.swap(workers_);
    }
    for (auto& w : workers)
      if (w.thread.joinable()) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void run(std::function<void()> fn, std::atomic<bool>& done) {
    for (;;) {
      fn();
      std::lock_guard<std::mutex> l(m_);
      if (pending_.empty()) {
        --running_;
        done.store(true);
        cv_.notify_all();
        return;
      }
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  // Joins the threads that have finished (called with the lock held).
  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::size_t cap_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> pending_;
  std::list<Worker> workers_;
};

constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 9\r\n"
    "Connection: close\r\n"
    "\r\n"
    "forbidden";

// After a reply to a request whose rest was not read: the write side is
// closed first and the unread input drained a moment, so the client gets
// the reply rather than a reset.
void close_lingering(int sock) {
  ::shutdown(sock, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(200);
  char sink[4096];
  for (std::size_t drained = 0; drained < (1u << 20);) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !wait_for(sock, POLLIN, left)) break;
    ssize_t n = ::recv(sock, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits, LineCheck line_allowed)
    : limits_(limits), line_allowed_(std::move(line_allowed)) {
  const std::size_t cap = limits_.max_connections;
  new_task_queue = [cap] { return new ConnectionThreads(cap); };
}

void GuardedServer::close_after_reply() { t_close_after_reply = true; }

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // Replies go out at once rather than waiting for the peer's delayed
  // acknowledgement of the previous one.
  int nodelay = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  BufferedStream strm(sock, to_ms(read_timeout_sec_, read_timeout_usec_), to_ms(write_timeout_sec_, write_timeout_usec_));
  bool ok = true;
  std::size_t left = keep_alive_max_count_;
  while (svr_sock_ != INVALID_SOCKET && left > 0) {
    if (!strm.wait_request(limits_.idle)) break;
    auto head = strm.read_head(limits_.head, limits_.max_head_bytes, line_allowed_);
    if (head == BufferedStream::Head::Refused) {
      strm.write(kForbidden.data(), kForbidden.size());
      close_lingering(sock);
      break;
    }
    if (head != BufferedStream::Head::Ready) break;
    --left;
    bool connection_closed = false;
    t_close_after_reply = false;
    ok = process_request(strm, left == 0, connection_closed, nullptr);
    if (!strm.flush()) ok = false;
    if (t_close_after_reply) {
      close_lingering(sock);
      break;
    }
    if (!ok || connection_closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace pennorak::shell
