#pragma once
// The program's fixed configuration: identity, the one window, the page's
// security policy, the asset protocol and the shell operations the page may
// call. Compiled in; nothing of it is read at run time.
#include <span>
#include <string_view>

namespace pennorak::shell {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // path of the entry page among the embedded assets
  int width;
  int height;
  int min_width;
  int min_height;
  bool create_at_start;
};

// One part of the shell and the operations the page may call on it.
struct PermissionEntry {
  std::string_view part;
  std::span<const std::string_view> operations;
};

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view package_description;
  WindowConfig window;
  std::string_view content_security_policy;
  bool asset_protocol_enabled;
  std::string_view dev_server_url;
  std::span<const PermissionEntry> permissions;
  // URL patterns the page may hand to the system opener.
  std::span<const std::string_view> open_url_patterns;
};

const AppConfig& app_config();

// True when the permission set lets the page call `operation` of `part`
// ("webview" / "set_webview_zoom"). The program's own commands are not
// subject to it.
bool operation_allowed(std::string_view part, std::string_view operation);

// True when `url` matches one of the opener's patterns (http://*, https://*,
// mailto:*, tel:*).
bool url_may_open_externally(std::string_view url);

}  // namespace pennorak::shell
