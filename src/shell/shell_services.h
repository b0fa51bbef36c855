#pragma once
// The shell's own operations that the page calls beside the commands
// ("plugin:<part>|<operation>"), as far as they are the same on every
// carrier: the update check and install, restart and exit, and handing URLs
// and items to the desktop. Dialogs and zoom belong to each carrier.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "ipc/mod.h"
#include "ipc/updater.h"

namespace pennorak::core {
class SystemOpener;
}

namespace pennorak::shell {

struct PluginCall {
  std::string part;
  std::string operation;
};

// "plugin:dialog|message" → {dialog, message}; nullopt for any other name.
std::optional<PluginCall> parse_plugin_call(std::string_view name);
std::string plugin_not_allowed_text(const PluginCall& call);
std::string plugin_not_supported_text(const PluginCall& call);

// Download progress of `updater|download_and_install` goes to the page as
// this event: {"rid", "event": Started|Progress|Finished, "data"}.
inline constexpr const char* kUpdaterProgressEvent = "updater-progress";

struct ShellServicesOptions {
  ipc::UpdaterConfig updater;
  std::string current_version;  // the configuration's version when empty
  // The file an update replaces; the running program's file when empty.
  std::optional<std::filesystem::path> install_target;
  core::SystemOpener* opener = nullptr;  // nullptr: the desktop's opener
  // Called after the page has had its answer; the carrier ends its loop.
  std::function<void()> on_restart;
  std::function<void()> on_exit;
};

class ShellServices {
 public:
  explicit ShellServices(ShellServicesOptions options = {});
  ~ShellServices();
  ShellServices(const ShellServices&) = delete;
  ShellServices& operator=(const ShellServices&) = delete;

  // Answers the call through `reply` (exactly once) and returns true, or
  // returns false without answering when the carrier serves the operation
  // itself (dialog and webview). Operations outside the permission set are
  // refused here.
  bool call(const PluginCall& call, const nlohmann::json& args, core::AppHandle& app, util::TaskRunner& runner,
            ipc::ReplyFn reply);

  struct State;

 private:
  ShellServicesOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace pennorak::shell
