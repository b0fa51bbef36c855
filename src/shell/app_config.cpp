#include "shell/app_config.h"

#include <algorithm>
#include <cctype>

namespace pennorak::shell {
namespace {

using Ops = std::string_view;

// The core default set: identity queries and app events, event emit/listen,
// images, menus and tray, paths, resources, read-only window and webview
// queries, maximize toggling and the developer tools toggle.
constexpr Ops kCoreOps[] = {
    "app_name",        "app_version",      "app_identifier",   "app_listen",        "emit",
    "emit_to",         "listen",           "unlisten",         "image_new",         "image_query",
    "menu",            "tray",             "path_join",        "path_normalize",    "path_resolve",
    "resource_close",  "window_query",     "webview_query",    "toggle_maximize",   "internal_toggle_devtools",
};
constexpr Ops kWebviewOps[] = {"set_webview_zoom"};
constexpr Ops kDialogOps[] = {"message", "open", "save"};
constexpr Ops kOpenerOps[] = {"open_url", "reveal_item_in_dir"};
constexpr Ops kProcessOps[] = {"exit", "restart"};
constexpr Ops kUpdaterOps[] = {"check", "download", "install", "download_and_install"};

constexpr PermissionEntry kPermissions[] = {
    {"core", kCoreOps},       {"webview", kWebviewOps}, {"dialog", kDialogOps},
    {"opener", kOpenerOps},   {"process", kProcessOps}, {"updater", kUpdaterOps},
};

constexpr std::string_view kOpenUrlPatterns[] = {"http://*", "https://*", "mailto:*", "tel:*"};

// 'self' is the page's own origin (pennorak://app). The ipc: and asset:
// sources are kept as the configuration names them; the window carrier
// serves both through the page's own origin. The page is always the built
// one: no development server address is allowed.
constexpr std::string_view kCsp =
    "default-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost; "
    "connect-src 'self' ipc: http://ipc.localhost; "
    "img-src 'self' asset: http://asset.localhost blob: data:; "
    "script-src 'self' 'unsafe-inline'; "
    "style-src 'unsafe-inline' 'self'";

constexpr AppConfig kConfig{
    .product_name = "Pennorak",
    .version = "2026.9.11",
    .identifier = "com.zentrova.pennorak",
    .package_name = "pennorak",
    .package_description = "Office document AI agent desktop app",
    .window = {.label = "main",
               .title = "Pennorak",
               .page = "/index.html",
               .width = 1400,
               .height = 900,
               .min_width = 960,
               .min_height = 640,
               .create_at_start = true},
    .content_security_policy = kCsp,
    .asset_protocol_enabled = true,
    .dev_server_url = "http://127.0.0.1:1420",
    .permissions = kPermissions,
    .open_url_patterns = kOpenUrlPatterns,
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

const AppConfig& app_config() { return kConfig; }

bool operation_allowed(std::string_view part, std::string_view operation) {
  for (const auto& p : kConfig.permissions)
    if (p.part == part) return std::ranges::find(p.operations, operation) != p.operations.end();
  return false;
}

bool url_may_open_externally(std::string_view url) {
  for (std::string_view pattern : kConfig.open_url_patterns) {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);  // drop the trailing '*'
    if (starts_with_nocase(url, prefix)) return true;
  }
  return false;
}

}  // namespace pennorak::shell
