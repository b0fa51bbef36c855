#pragma once
// The window carrier: one GTK window holding the web view with the page,
// the command bridge and the event stream. No toolkit type appears here.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "shell/shell_services.h"

namespace pennorak::shell {

// One file of the page: its type and bytes, which must outlive the carrier.
struct PageAsset {
  std::string_view mime;
  std::span<const unsigned char> data;
};
using PageAssetLookup = std::function<std::optional<PageAsset>(std::string_view path)>;

// The running window's services. Methods other than emit are called on the
// GTK main thread.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Any thread; events reach the page in the order they were sent.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  virtual void set_zoom(double level) = 0;
  virtual double zoom() const = 0;
  // Runs `body` as the body of an async function in the page and hands
  // its awaited result (as JSON text) or the exception's text to `done`.
  virtual void run_javascript(std::string body,
                              std::function<void(std::expected<std::string, std::string>)> done) = 0;
  // Writes the visible part of the page as PNG; done(false) on failure.
  virtual void save_snapshot(std::filesystem::path png, std::function<void(bool)> done) = 0;
  // Closes the window, which ends run_window_carrier.
  virtual void close() = 0;
};

using AppStateBuilder =
    std::function<std::expected<std::shared_ptr<core::AppState>, std::string>(const std::filesystem::path&)>;

struct WindowOptions {
  // The page's files; the embedded assets when empty.
  PageAssetLookup assets;
  // build_app_state on the data folder when empty.
  AppStateBuilder build_state;
  // Called on the main thread each time the page has finished loading.
  std::function<void(WindowShell&)> on_page_loaded;
  // The shell operations' settings (update manifest and key, install
  // target); restart and exit are wired to the window here.
  ShellServicesOptions services;
};

// Opens the window, runs the setup (environment, state, asset grants) and
// serves the page until the window is closed. Returns the exit status.
int run_window_carrier(const std::filesystem::path& data_dir);
int run_window_carrier(const std::filesystem::path& data_dir, WindowOptions options);

// A display is named (DISPLAY or WAYLAND_DISPLAY) and GTK can open it.
bool display_available();

// The page's URL for a project file: pennorak://app/__asset/<absolute path>,
// each path segment percent-encoded.
std::string project_asset_url(const std::filesystem::path& absolute_file);

}  // namespace pennorak::shell
