#pragma once
// `pennorak --serve [--port N]`: the page and the commands over loopback
// HTTP for a browser. Binds 127.0.0.1 only and prints one URL carrying a
// random per-run token; every request without the token, with a foreign
// Host or with a foreign Origin is refused.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "shell/shell_services.h"

namespace pennorak::core {
struct AppState;
}

namespace pennorak::shell {

// What a carrier starts with besides the state.
struct ServeSettings {
  std::uint16_t port = 0;  // 0: any free port
  // When set, `port` is ignored: the port remembered in this file is used,
  // else (none, unreadable or taken) a free one, which is then remembered.
  // The browser keys a site's storage by its port, so the page keeps its
  // preferences across runs on one data folder.
  std::optional<std::filesystem::path> port_file;
  // A token handed over by the program before a restart; a fresh random
  // one when empty.
  std::optional<std::string> token;
  ShellServicesOptions services;
  // Root of the page's folder chooser; $HOME when empty.
  std::optional<std::filesystem::path> home;
  // A connection is closed when no request begins within idle_timeout; a
  // request head must arrive whole within header_timeout.
  std::chrono::milliseconds idle_timeout{1000};
  std::chrono::milliseconds header_timeout{3000};
  // The largest request body, sent whole or in chunks.
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

struct ServeOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::filesystem::path> port_file;  // as in ServeSettings
  std::optional<std::string> token;
  ShellServicesOptions services;
  std::ostream* out = nullptr;  // receives the one URL line
  std::function<void(const std::string& url)> on_ready;
  // Set to true (from any thread or a signal handler) to stop the carrier.
  std::shared_ptr<std::atomic<bool>> stop;
};

// The running server; start() returns once it listens.
class ServeCarrier {
 public:
  ~ServeCarrier();
  ServeCarrier(const ServeCarrier&) = delete;
  ServeCarrier& operator=(const ServeCarrier&) = delete;

  static std::expected<std::unique_ptr<ServeCarrier>, std::string> start(std::shared_ptr<core::AppState> state,
                                                                         std::uint16_t port);
  static std::expected<std::unique_ptr<ServeCarrier>, std::string> start(std::shared_ptr<core::AppState> state,
                                                                         ServeSettings settings);
  const std::string& url() const;
  std::uint16_t port() const;
  const std::string& token() const;
  // The handle the commands emit through: every event reaches every
  // /events client, in emission order.
  core::AppHandle& handle();
  // Stops accepting, ends the event streams and joins every worker.
  void stop();
  // The page asked for a restart or exit; the owner should stop.
  bool end_requested() const;

  struct Impl;

 private:
  explicit ServeCarrier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs until opts.stop becomes true or the page asks for a restart or exit;
// 0 on a clean stop, 1 when the server could not start (the reason goes to
// standard error). `port_out` receives the port it listened on.
int run_serve_carrier(std::shared_ptr<core::AppState> state, const ServeOptions& opts,
                      std::uint16_t* port_out = nullptr, std::string* token_out = nullptr);

// Where a data folder remembers the port of its served page.
inline std::filesystem::path serve_port_file(const std::filesystem::path& data_dir) { return data_dir / "serve-port"; }
// The port a port file names; nothing when it is missing or holds anything
// but a port from 1 to 65535.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);

// The page's content security policy as the serve carrier sends it.
extern const char* const kServeContentSecurityPolicy;

// Whether an Accept-Encoding value takes the coding (lower case): named,
// and not with a zero weight.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);
// A page file whose name carries its content's hash, so it may be cached
// for good.
bool is_content_named(std::string_view path);

}  // namespace pennorak::shell
