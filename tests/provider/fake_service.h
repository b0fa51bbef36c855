/*
 * Runs a real HTTP or HTTPS server on a background thread, so that provider code can be tested
 * over true sockets. A test queues replies with script(), points the client at url(), and
 * afterwards reads requests(). For each request the handler records it and picks a reply under the
 * mutex, then waits and writes outside the lock. The destructor cuts the scripted waits short, so
 * a long silence does not hold up the end of a test.
 */
#pragma once
// A scripted OpenAI-compatible chat service on 127.0.0.1 for tests: each
// request takes the next scripted reply (the last one repeats), and every
// request is recorded. Over HTTPS it serves a throw-away certificate made
// at start-up; clients trust it through ca_file().
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace pennorak::testing {

struct FakeStep {
  std::chrono::milliseconds delay{0};  // before the bytes are written
  std::string bytes;
};

// The timing runs in the order head_delay, then each step with its own delay, then hold_open. The
// defaults describe a complete 200 reply with an empty body.
struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/event-stream";
  std::chrono::milliseconds head_delay{0};  // silence before the response head
  std::vector<FakeStep> steps;              // the body, written piece by piece
  bool drop = false;                        // cut the connection after the steps
  std::chrono::milliseconds hold_open{0};   // silence after the steps, body unfinished
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  // The client's own port; the same number in two requests points to a reused connection.
  int remote_port = 0;
};

// Builds "data: {json}\n\n".
inline std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }

class FakeService {
 public:
  explicit FakeService(bool tls = false) {
    // Loopback never goes through a proxy from the environment.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    if (tls) {
      // The files must exist before the SSL server is built, because its constructor loads them.
      make_certificate();
      server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    scheme_ = tls ? "https" : "http";
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // Matches every path with any reply, so a wrong path does not fail here; tests have to check
    // the recorded one.
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    // The system picks a free port, so several services can run at once. url() and port() depend
    // on this value.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // listen_after_bind() blocks on its own thread, so this waits for the loop to start, sleeping
    // at most 30000 times 2 ms, or 60 seconds.
    for (int i = 0; i < 30000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // The order matters: first the flag and the wake-up, so that handlers sleeping in pause()
  // return, then stop and join. Without the wake-up, shutdown would wait for the longest scripted
  // silence.
  ~FakeService() {
    {
      // Setting the flag under the lock keeps a handler from missing the wake-up between testing
      // the flag and going to sleep.
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    // Destroyed here by hand, while the mutex and condition variable used by its handlers still
    // exist; as members those would go first.
    server_.reset();
  }

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void script(FakeReply reply) {
    std::lock_guard<std::mutex> l(m_);
    replies_.push_back(std::move(reply));
  }

  std::string url(const std::string& path = "/v1/chat/completions") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The certificate is self-signed, so the server's own certificate is also the one to trust.
  // Meaningful only for a service started with TLS.
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }

  // Returns a copy, so the caller can look at it while further requests arrive.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }

 private:
  // Waits d unless the service is stopping; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    // A zero delay returns true at once, without looking at stopping_.
    if (d.count() <= 0) return true;
    std::unique_lock<std::mutex> l(m_);
    return !cv_.wait_for(l, d, [&] { return stopping_; });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    FakeReply reply;
    {
      std::lock_guard<std::mutex> l(m_);
      requests_.push_back(RecordedRequest{req.method, req.path, req.body, req.headers, req.remote_port});
      // With nothing scripted the default reply is used. The last queued reply is copied but never
      // removed, which is what makes it repeat.
      if (!replies_.empty()) {
        reply = replies_.front();
        if (replies_.size() > 1) replies_.pop_front();
      }
    }
    // The lock is already released, so one slow reply does not hold back other requests. A false
    // result leaves the scripted reply unsent.
    if (!pause(reply.head_delay)) return;
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    // Nothing to stream and no special ending, so an ordinary empty body is sent.
    if (reply.steps.empty() && !reply.drop && reply.hold_open.count() == 0) {
      res.set_content(std::string(), reply.content_type.c_str());
      return;
    }
    // The writer runs after serve() has returned, hence the copy of reply in the capture.
    // Returning false ends the connection without the final chunk, which the client sees as a
    // broken body.
    res.set_chunked_content_provider(
        reply.content_type, [this, reply](std::size_t, httplib::DataSink& sink) {
          for (const auto& step : reply.steps) {
            if (!pause(step.delay)) return false;
            if (!sink.is_writable()) return false;
            if (!step.bytes.empty() && !sink.write(step.bytes.data(), step.bytes.size())) return false;
          }
          // Takes precedence over drop, and the connection is cut even when the full silence has
          // passed.
          if (reply.hold_open.count() > 0) {
            pause(reply.hold_open);
            return false;
          }
          if (reply.drop) return false;
          // Sends the final chunk, so the client sees a body that ended properly.
          sink.done();
          return true;
        });
  }

  // One throw-away certificate per test process; key generation is slow.
  struct CertDir {
    pennorak::testing::TempDir temp;
    // Initialised from temp, so it must stay declared after it.
    std::filesystem::path dir = temp.path();
    CertDir() {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                        " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                        (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fake service: openssl failed");
    }
  };

  void make_certificate() {
    // The static local is made by the first TLS service and shared by the later ones; they all use
    // the same key and certificate.
    static CertDir certs;
    dir_ = certs.dir;
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string scheme_;
  int port_ = 0;
  std::filesystem::path dir_;
  // Guards stopping_, replies_ and requests_, which the test thread and the server's threads
  // share. Mutable so that the const requests() can lock it.
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<FakeReply> replies_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace pennorak::testing
