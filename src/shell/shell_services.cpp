/*
 * Answers the page's plugin calls for updates, restart, exit and opening things outside the page.
 * A command name is split by parse_plugin_call, and ShellServices::call then checks the permission
 * before it looks at the operation. Quick operations reply on the calling thread, while update
 * checks and installs run as tasks on the given runner and reply from there. A successful check
 * stores the update under a rid, and an install must name that rid, so a check has to come first.
 * The tasks and the service share that table through State, guarded by its mutex.
 */
#include "shell/shell_services.h"

#include <map>
#include <mutex>

#include "core/system_opener.h"
#include "shell/app_config.h"
#include "shell/process_restart.h"
#include "util/json_write.h"

namespace pennorak::shell {

// Held by shared_ptr and captured by the tasks, so it stays alive for a task that finishes after
// the ShellServices object is gone.
struct ShellServices::State {
  std::mutex m;
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, ipc::AvailableUpdate> updates;
  bool installing = false;
};

namespace {

// data_json is pasted in unescaped, so it must already be valid JSON; when it is empty the data
// key is left out.
std::string progress_payload(std::uint64_t rid, std::string_view event, const std::string& data_json) {
  std::string out = "{\"rid\":" + std::to_string(rid) + ",\"event\":" + util::json_string(event);
  if (!data_json.empty()) out += ",\"data\":" + data_json;
  return out + "}";
}

std::string update_description(std::uint64_t rid, std::string_view current, const ipc::AvailableUpdate& u) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw.
  std::string raw = u.raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "{\"rid\":" + std::to_string(rid) + ",\"available\":true,\"currentVersion\":" + util::json_string(current) +
         ",\"version\":" + util::json_string(u.version) + ",\"date\":" +
         (u.pub_date.empty() ? std::string("null") : util::json_string(u.pub_date)) +
         ",\"body\":" + util::json_string(u.notes) + ",\"rawJson\":" + raw + "}";
}

// Gives nothing when args is no object, the key is absent or its value is not a string, so callers
// need a single check.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Splits at the first bar: "plugin:updater|check" gives part "updater" and operation "check", and
// "plugin:a|b|c" gives "a" and "b|c". An empty part or operation, as in "plugin:|x" or
// "plugin:x|", gives nothing.
std::optional<PluginCall> parse_plugin_call(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCall{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

std::string plugin_not_allowed_text(const PluginCall& call) {
  return "plugin:" + call.part + "|" + call.operation + " not allowed";
}

std::string plugin_not_supported_text(const PluginCall& call) {
  return "plugin:" + call.part + "|" + call.operation + " is not supported";
}

ShellServices::ShellServices(ShellServicesOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  if (options_.current_version.empty()) options_.current_version = std::string(app_config().version);
}

ShellServices::~ShellServices() = default;

// Returns true when the reply has been sent or handed to a task, and false when the call is left
// to the caller with reply not invoked.
bool ShellServices::call(const PluginCall& call, const nlohmann::json& args, core::AppHandle& app,
                         util::TaskRunner& runner, ipc::ReplyFn reply) {
  if (!operation_allowed(call.part, call.operation)) {
    reply(std::unexpected(plugin_not_allowed_text(call)));
    return true;
  }
  // Comes after the permission check, so a forbidden dialog or webview call is refused here and
  // never reaches the caller.
  if (call.part == "dialog" || call.part == "webview") return false;
  const std::string& op = call.operation;

  if (call.part == "updater" && op == "check") {
    // The start-up check of a build that cannot install anything finds
    // nothing, without asking the network; a check the user asked for
    // still reports what happened.
    auto silent = args.is_object() ? args.find("silent") : args.end();
    if (silent != args.end() && silent->is_boolean() && silent->get<bool>() &&
        !ipc::can_install_updates(options_.updater)) {
      reply(std::string("null"));
      return true;
    }
    // Captures copies and the shared state instead of this, since the task may run after call has
    // returned.
    runner.spawn([opts = options_, state = state_, reply = std::move(reply)] {
      auto found = ipc::check_for_update(opts.updater, opts.current_version);
      if (!found) return reply(std::unexpected(found.error()));
      if (!*found) return reply(std::string("null"));
      std::uint64_t rid;
      {
        std::lock_guard<std::mutex> l(state->m);
        // Every successful check gets a new rid, even for a version found before, so rids handed
        // out earlier stay usable.
        rid = state->next_rid++;
        state->updates[rid] = **found;
      }
      reply(update_description(rid, opts.current_version, **found));
    });
    return true;
  }

  if (call.part == "updater" && op == "download_and_install") {
    auto rid_it = args.is_object() ? args.find("rid") : args.end();
    // The sign is tested before the unsigned read below, where -1 would become
    // 18446744073709551615.
    if (rid_it == args.end() || !rid_it->is_number_integer() || rid_it->get<std::int64_t>() < 0) {
      reply(std::unexpected(std::string("missing update rid")));
      return true;
    }
    const std::uint64_t rid = rid_it->get<std::uint64_t>();
    ipc::AvailableUpdate update;
    {
      std::lock_guard<std::mutex> l(state_->m);
      auto it = state_->updates.find(rid);
      if (it == state_->updates.end()) {
        reply(std::unexpected("unknown update: " + std::to_string(rid)));
        return true;
      }
      // Tested and set under one lock, so two calls cannot both start an install.
      if (state_->installing) {
        reply(std::unexpected(std::string("an update is already being installed")));
        return true;
      }
      state_->installing = true;
      update = it->second;
    }
    auto target = options_.install_target ? options_.install_target : program_path();
    // app is captured by reference and must outlive the task; the update is a copy, so the task
    // reads it without the lock.
    runner.spawn([opts = options_, state = state_, target, update = std::move(update), rid, &app,
                  reply = std::move(reply)] {
      auto progress = [&](const ipc::UpdateProgress& p) {
        using K = ipc::UpdateProgress::Kind;
        if (p.kind == K::Started) {
          std::string length = p.content_length ? std::to_string(*p.content_length) : "null";
          app.emit(kUpdaterProgressEvent, progress_payload(rid, "Started", "{\"contentLength\":" + length + "}"));
        } else if (p.kind == K::Progress) {
          app.emit(kUpdaterProgressEvent,
                   progress_payload(rid, "Progress", "{\"chunkLength\":" + std::to_string(p.chunk_length) + "}"));
        } else {
          app.emit(kUpdaterProgressEvent, progress_payload(rid, "Finished", ""));
        }
      };
      std::expected<void, std::string> done =
          target ? ipc::download_and_verify_update(opts.updater, update.artifact, *target, nullptr, progress)
                 : std::unexpected(std::string("cannot install: the program file is unknown"));
      {
        // The flag is cleared before the reply, so a page that retries as soon as it hears of a
        // failure is not turned away. A failed install keeps its entry, and the same rid can be
        // tried again.
        std::lock_guard<std::mutex> l(state->m);
        state->installing = false;
        if (done) state->updates.erase(rid);
      }
      if (!done) return reply(std::unexpected(done.error()));
      reply(std::string("null"));
    });
    return true;
  }

  if (call.part == "process" && (op == "restart" || op == "exit")) {
    // The reply goes out before the callbacks, which may lead the owner to shut down.
    reply(std::string("null"));
    if (op == "restart") {
      request_restart();
      if (options_.on_restart) options_.on_restart();
    } else if (options_.on_exit) {
      options_.on_exit();
    }
    return true;
  }

  if (call.part == "opener" && (op == "open_url" || op == "reveal_item_in_dir")) {
    core::SystemOpener& opener = options_.opener ? *options_.opener : core::default_system_opener();
    if (op == "open_url") {
      auto url = text_arg(args, "url");
      if (!url || !url_may_open_externally(*url)) {
        reply(std::unexpected("not allowed to open url: " + url.value_or("")));
        return true;
      }
      auto ok = opener.open_uri(*url);
      reply(ok ? ipc::CommandResult(std::string("null")) : std::unexpected(ok.error()));
      return true;
    }
    auto path = text_arg(args, "path");
    if (!path || !std::filesystem::path(*path).is_absolute()) {
      reply(std::unexpected(std::string("reveal_item_in_dir needs an absolute path")));
      return true;
    }
    auto ok = opener.reveal(core::file_uri(*path));
    reply(ok ? ipc::CommandResult(std::string("null")) : std::unexpected(ok.error()));
    return true;
  }

  // Reached by operations that are permitted but have no branch above.
  reply(std::unexpected(plugin_not_supported_text(call)));
  return true;
}

}  // namespace pennorak::shell
