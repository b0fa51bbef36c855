#pragma once
// What the command bodies need of the shell: event broadcast, the asset
// allow-list, the folder dialog, the print view. Each carrier (window, serve, invoke) gives
// its own; nothing here knows which one runs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/html_print.h"

namespace pennorak::core {

inline constexpr const char* kAgentEventName = "agent-event";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Broadcasts one event; a failed emission is ignored by the senders.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  // Grants the page's asset access to a folder (and its canonical form).
  virtual void allow_asset_scope(const std::filesystem::path& folder) { (void)folder; }
  // The native folder dialog; nullopt when cancelled or when there is none.
  virtual std::optional<std::string> pick_folder() { return std::nullopt; }
  // Prints a page with the hidden print view; blocks until the print ends,
  // fails, or its limit or cancel stops it. Handles without a view refuse.
  virtual HtmlPrintResult print_html_to_pdf(const HtmlPrintRequest& request) {
    (void)request;
    return std::unexpected(HtmlPrintFailure{HtmlPrintFailure::Kind::Failed, "当前环境没有可用的打印视图"});
  }
};

}  // namespace pennorak::core
