#include "shell/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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
#include <unordered_map>
#include <vector>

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

bool line_allowed(std::string_view line, const GuardedServer::LineCheck& allowed) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return true;  // malformed: the parser answers it
  std::string_view method = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  std::string_view target = rest.substr(0, rest.find(' '));
  return !allowed || allowed(method, target);
}

enum class Head { Partial, Ready, Refused, TooLong };

// How far the bytes received so far go: the first line is judged as soon as
// it is whole, before any header.
Head judge_head(std::string_view pending, std::size_t max_bytes, const GuardedServer::LineCheck& allowed) {
  auto eol = pending.find('\n');
  if (eol != std::string_view::npos) {
    if (!line_allowed(pending.substr(0, eol), allowed)) return Head::Refused;
    if (pending.find("\n\r\n") != std::string_view::npos || pending.find("\n\n") != std::string_view::npos)
      return Head::Ready;
  }
  return pending.size() > max_bytes ? Head::TooLong : Head::Partial;
}

void close_now(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// A socket stream that first gives back what the head stage already read.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(int sock, std::chrono::milliseconds read_limit, std::chrono::milliseconds write_limit,
                 std::string buffered)
      : sock_(sock), read_limit_(read_limit), write_limit_(write_limit), buf_(std::move(buffered)) {}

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

  // What the head stage read beyond the request just served: the start of
  // the next one.
  std::string take_buffered() {
    std::string rest = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return rest;
  }

 private:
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

void send_forbidden(int sock) {
  std::string_view rest = kForbidden;
  while (!rest.empty() && wait_for(sock, POLLOUT, std::chrono::milliseconds(1000))) {
    ssize_t n = ::send(sock, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

thread_local bool t_trusted = false;

}  // namespace

// Connections between requests: one poll loop reads what they send until a
// request head is whole, then hands it to a worker. When too many wait, the
// oldest that never carried an authorised request makes room, so a flood
// of idle or slow connections cannot keep a real request out.
class GuardedServer::Gate {
 public:
  explicit Gate(GuardedServer& server) : server_(server), workers_(server.limits_.max_connections) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    poller_ = std::thread([this] { run(); });
  }
  ~Gate() { shutdown(); }

  // A new connection, or one whose last request was answered and that may
  // carry another; `buffered` holds what was already read of it.
  void admit(int sock, std::string buffered, std::size_t requests_left, bool trusted) {
    Waiting w;
    w.buf = std::move(buffered);
    w.requests_left = requests_left;
    w.trusted = trusted;
    w.began = !w.buf.empty();
    w.deadline = Clock::now() + (w.began ? server_.limits_.head : server_.limits_.idle);
    std::lock_guard<std::mutex> l(m_);
    if (stopping_) return close_now(sock);
    if (settle(sock, w)) return;
    if (waiting_.size() >= std::max<std::size_t>(server_.limits_.max_waiting, 1)) {
      auto victim = waiting_.end();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
        if (!it->second.trusted && (victim == waiting_.end() || it->second.order < victim->second.order)) victim = it;
      if (victim == waiting_.end() && !trusted) return close_now(sock);
      if (victim != waiting_.end()) {
        close_now(victim->first);
        waiting_.erase(victim);
      }
    }
    w.order = next_order_++;
    waiting_.emplace(sock, std::move(w));
    wake();
  }

  // Stops the loop, closes every waiting connection and joins the workers.
  void shutdown() {
    {
      std::lock_guard<std::mutex> l(m_);
      if (shut_) return;
      shut_ = true;
      stopping_ = true;
    }
    wake();
    if (poller_.joinable()) poller_.join();
    workers_.shutdown();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

 private:
  struct Waiting {
    std::string buf;
    Clock::time_point deadline;
    std::size_t requests_left = 0;
    std::uint64_t order = 0;
    bool began = false;
    bool trusted = false;
  };

  void wake() {
    std::uint64_t one = 1;
    if (wake_ >= 0) [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Hands a whole (or refused) head to a worker, or closes an overlong one;
  // false while the head is still incomplete. Called with the lock held.
  bool settle(int sock, Waiting& w) {
    switch (judge_head(w.buf, server_.limits_.max_head_bytes, server_.line_allowed_)) {
      case Head::Partial:
        return false;
      case Head::TooLong:
        close_now(sock);
        return true;
      case Head::Refused:
        workers_.enqueue([sock] {
          send_forbidden(sock);
          close_lingering(sock);
          ::close(sock);
        });
        return true;
      case Head::Ready:
        workers_.enqueue([this, sock, buf = std::move(w.buf), left = w.requests_left, trusted = w.trusted]() mutable {
          server_.serve_one(sock, std::move(buf), left, trusted);
        });
        return true;
    }
    return false;
  }

  // Reads what the connection has sent; false once it closed or failed.
  bool receive(int sock, Waiting& w) {
    char chunk[4096];
    bool got = false;
    while (w.buf.size() <= server_.limits_.max_head_bytes) {
      ssize_t n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return false;
      w.buf.append(chunk, static_cast<std::size_t>(n));
      got = true;
    }
    if (got && !w.began) {
      w.began = true;
      w.deadline = Clock::now() + server_.limits_.head;
    }
    return true;
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      auto next = Clock::now() + std::chrono::seconds(1);
      fds.clear();
      {
        std::lock_guard<std::mutex> l(m_);
        if (stopping_) break;
        fds.push_back({wake_, POLLIN, 0});
        for (const auto& [sock, w] : waiting_) {
          fds.push_back({sock, POLLIN, 0});
          next = std::min(next, w.deadline);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0) + 1));
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (n > 0 && fds[0].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
      }
      std::lock_guard<std::mutex> l(m_);
      if (stopping_) break;
      for (std::size_t i = 1; n > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = waiting_.find(fds[i].fd);
        if (it == waiting_.end()) continue;
        if (!receive(it->first, it->second)) {
          close_now(it->first);
          waiting_.erase(it);
        } else if (settle(it->first, it->second)) {
          waiting_.erase(it);
        }
      }
      const auto now = Clock::now();
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.deadline <= now) {
          close_now(it->first);
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::lock_guard<std::mutex> l(m_);
    for (const auto& [sock, w] : waiting_) close_now(sock);
    waiting_.clear();
  }

  GuardedServer& server_;
  ConnectionThreads workers_;
  std::mutex m_;
  std::unordered_map<int, Waiting> waiting_;
  std::uint64_t next_order_ = 0;
  bool stopping_ = false;
  bool shut_ = false;
  int wake_ = -1;
  std::thread poller_;
};

namespace {

// The accept loop hands each connection to the gate at once, so accepting
// never waits for a thread.
class AdmitAtOnce : public httplib::TaskQueue {
 public:
  explicit AdmitAtOnce(GuardedServer::Gate& gate) : gate_(gate) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { gate_.shutdown(); }

 private:
  GuardedServer::Gate& gate_;
};

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits, LineCheck line_allowed)
    : limits_(limits), line_allowed_(std::move(line_allowed)) {
  gate_ = std::make_unique<Gate>(*this);
  Gate* gate = gate_.get();
  new_task_queue = [gate] { return new AdmitAtOnce(*gate); };
}

GuardedServer::~GuardedServer() { gate_->shutdown(); }

bool GuardedServer::widen_accept_queue() {
  socket_t sock = svr_sock_;
  return sock != INVALID_SOCKET && ::listen(sock, std::max(limits_.accept_queue, 1)) == 0;
}

void GuardedServer::close_after_reply() { t_close_after_reply = true; }

void GuardedServer::trust_connection() { t_trusted = true; }

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // Replies go out at once rather than waiting for the peer's delayed
  // acknowledgement of the previous one.
  int nodelay = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  gate_->admit(sock, {}, keep_alive_max_count_, false);
  return true;
}

void GuardedServer::serve_one(socket_t sock, std::string buffered, std::size_t requests_left, bool trusted) {
  BufferedStream strm(sock, to_ms(read_timeout_sec_, read_timeout_usec_), to_ms(write_timeout_sec_, write_timeout_usec_),
                      std::move(buffered));
  if (requests_left > 0) --requests_left;
  bool connection_closed = false;
  t_close_after_reply = false;
  t_trusted = false;
  bool ok = process_request(strm, requests_left == 0, connection_closed, nullptr);
  if (!strm.flush()) ok = false;
  if (t_close_after_reply) {
    close_lingering(sock);
    ::close(sock);
    return;
  }
  if (!ok || connection_closed || requests_left == 0 || svr_sock_ == INVALID_SOCKET) return close_now(sock);
  gate_->admit(sock, strm.take_buffered(), requests_left, trusted || t_trusted);
}

}  // namespace pennorak::shell
