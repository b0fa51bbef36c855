/*
 * Supplies the fixtures of the web and image tool tests. FakeHost runs its server on a thread of
 * its own, so handlers run beside the test body, and a mutex guards the routes and the recorded
 * requests. Tests add routes first, then let a tool fetch url(path), and read the record
 * afterwards. ToolProject provides the folder and the context the tools work on, and the image
 * makers return whole encoded files as strings.
 */
#pragma once
// Pieces the web and image tool tests share: a routed HTTP host on
// loopback, images made with libvips, and a context with a key store.
#include <httplib.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/keychain.h"
#include "core/secrets.h"
#include "support/temp_dir.h"
#include "tools/context.h"

namespace pennorak::testing {

// An HTTP server on 127.0.0.1 that answers each path with its handler,
// records the paths asked for and counts the requests open at once.
class FakeHost {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Returns once the server is running, so a test can send requests at once. The proxy variables
  // keep HTTP clients that honour them from sending loopback requests through a proxy set in the
  // environment; both spellings are set because clients differ in which one they read. They stay
  // set for the rest of the process.
  FakeHost() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // More threads than the tests have requests open at once, so max_open() reflects the client's
    // limit and not the pool's. The server takes ownership of the pool.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        // The lock covers only the recording and the lookup. The handler is copied out and runs
        // after the release, otherwise a sleeping handler would hold up every other request.
        std::lock_guard<std::mutex> l(m_);
        paths_.push_back(req.path);
        bodies_.push_back(req.body);
        headers_.push_back(req.headers);
        auto it = routes_.find(req.path);
        if (it != routes_.end()) h = it->second;
      }
      int now = ++open_;
      int seen = max_open_.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now = 3 and seen =
      // 2, if another thread has stored 4 meanwhile, seen becomes 4 and the loop ends without
      // lowering it.
      while (now > seen && !max_open_.compare_exchange_weak(seen, now)) {
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
        res.set_content("no such page", "text/plain");
      }
      // Counted down when the handler returns; a chunked body is produced after that and no longer
      // counts as open.
      --open_;
    };
    // The pattern matches every path, so unrouted ones are recorded too and get the 404 above.
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    // Binding comes before the thread starts, so the port picked by the system is already known to
    // url() and port().
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake host cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the listening thread in steps of 2 ms, at most 30000 times, or about a minute.
    for (int i = 0; i < 30000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeHost() {
    // Stopping first makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Replaces the handler of a path already routed. The lock allows this while the server is
  // running.
  void route(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> l(m_);
    routes_[path] = std::move(h);
  }
  // The body and type are moved into the handler, which serves the same bytes on each request.
  void serve_bytes(const std::string& path, std::string bytes, std::string type = "application/octet-stream",
                   int status = 200) {
    route(path, [bytes = std::move(bytes), type = std::move(type), status](const httplib::Request&,
                                                                           httplib::Response& res) {
      res.status = status;
      res.set_content(bytes, type.c_str());
    });
  }
  void redirect(const std::string& path, std::string location, int status = 302) {
    route(path, [location = std::move(location), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
    });
  }

  // The path must begin with a slash, as it directly follows the port.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  // Like bodies() and headers(), returns a copy made under the lock, so the caller can walk
  // through it while requests still come in.
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> l(m_);
    return paths_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard<std::mutex> l(m_);
    return bodies_;
  }
  std::vector<httplib::Headers> headers() const {
    std::lock_guard<std::mutex> l(m_);
    return headers_;
  }
  int max_open() const { return max_open_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards routes_ and the three records below; mutable so that the const getters can lock it. One
  // request adds to all three records under a single lock, so equal indices belong to the same
  // request.
  mutable std::mutex m_;
  std::map<std::string, Handler> routes_;
  std::vector<std::string> paths_;
  std::vector<std::string> bodies_;
  std::vector<httplib::Headers> headers_;
  std::atomic<int> open_{0};
  std::atomic<int> max_open_{0};
};

// An image of the size in one of libvips's formats: "png", "jpg", "gif",
// "webp", "tiff"; with alpha when asked.
inline std::string make_image(const std::string& format, int width, int height) {
  // The static makes libvips start once per process, on the first image. If the start fails, the
  // exception leaves the static unset and the next call tries again.
  static bool ready = [] {
    if (VIPS_INIT("pennorak-tests") != 0) throw std::runtime_error("libvips");
    return true;
  }();
  (void)ready;
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", 3, nullptr) != 0) throw std::runtime_error("vips_black");
  VipsImage* img = nullptr;
  vips_cast(black, &img, VIPS_FORMAT_UCHAR, nullptr);
  g_object_unref(black);
  void* buf = nullptr;
  size_t len = 0;
  // Stays -1 when no format name matches, so an unknown format throws below like a failed save.
  int rc = -1;
  if (format == "png") rc = vips_pngsave_buffer(img, &buf, &len, nullptr);
  if (format == "jpg") rc = vips_jpegsave_buffer(img, &buf, &len, nullptr);
  if (format == "gif") rc = vips_gifsave_buffer(img, &buf, &len, nullptr);
  if (format == "webp") rc = vips_webpsave_buffer(img, &buf, &len, nullptr);
  if (format == "tiff") rc = vips_tiffsave_buffer(img, &buf, &len, nullptr);
  g_object_unref(img);
  if (rc != 0) throw std::runtime_error("vips save " + format + ": " + vips_error_buffer());
  // libvips allocated the buffer, so the bytes are copied out before g_free releases it.
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

// A 24-bit BMP written by hand (libvips saves BMP only through ImageMagick).
inline std::string make_bmp(int width, int height) {
  // Rows are padded to a multiple of four bytes: a width of 15 needs 45 bytes and takes 48. With a
  // height of 16 the file has 54 + 48 * 16 = 822 bytes.
  int row = (width * 3 + 3) / 4 * 4;
  std::uint32_t size = 54 + static_cast<std::uint32_t>(row * height);
  std::string b(size, '\0');
  // Writes the value lowest byte first, as BMP requires, whatever the byte order of the machine.
  // Fields not set below keep the zeros the string was filled with, and so do the pixels, which
  // makes the image black.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  b[26] = 1;
  b[28] = 24;
  return b;
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is flushed and closed before the function returns.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A project folder and a context on it; with keys when asked.
struct ToolProject {
  // Declared first: the constructor builds root from it, and it is destroyed after the other
  // members.
  TempDir dir;
  std::filesystem::path root;
  std::shared_ptr<core::Keychain> keychain = core::new_memory_keychain();
  tools::ToolContext ctx;

  ToolProject() {
    // canonical resolves links in the temporary path, so root itself contains none. The project is
    // a subfolder, which leaves room beside it for files that tests need outside the project.
    root = std::filesystem::canonical(dir.path()) / "project";
    std::filesystem::create_directories(root);
    ctx.project_root = root;
  }
  // Gives the context an application state whose key store holds the keys.
  void with_keys(const std::map<std::string, std::string>& keys) {
    auto state = std::make_shared<core::AppState>();
    // The store is opened on the same keychain object that the keys are written to below, and its
    // data folder lies outside the project root.
    auto secrets = core::open_secrets_store(dir.path() / "data", keychain);
    if (!secrets) throw std::runtime_error("secrets");
    state->secrets = *secrets;
    for (const auto& [service, key] : keys) (void)keychain->set(service, key);
    ctx.app_state = state;
  }
};

}  // namespace pennorak::testing
