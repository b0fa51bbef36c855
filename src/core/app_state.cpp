#include "core/app_state.h"

#include <system_error>
#include <thread>
#include <vector>

#include "core/atomic_write.h"
#include "core/data_dir.h"
#include "core/sandbox.h"
#include "core/store/schema.h"
#include "core/store/tool_calls.h"
#include "util/own_names.h"

namespace pennorak::core {

std::shared_ptr<const tools::ToolRegistry> AppState::tool_registry() const {
  std::call_once(tool_registry_built_, [this] {
    if (build_tool_registry) tool_registry_ = build_tool_registry();
  });
  return tool_registry_;
}

std::expected<std::shared_ptr<AppState>, std::string> build_app_state(std::filesystem::path data_dir,
                                                                      ToolRegistryBuilder build_tool_registry,
                                                                      std::shared_ptr<Keychain> keychain) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  // The data folder holds the keys: no project may see it, even the home
  // folder; nor the everyday one, which a window may be using meanwhile.
  fence_off_folder(data_dir);
  for (const auto& everyday : default_app_data_dirs()) fence_off_folder(everyday);
  // The program's own names in projects are keyed with this folder's secret,
  // so no one else's entry is taken for one of them.
  if (auto key = util::load_name_key(data_dir); !key) return std::unexpected("cannot read names.key: " + key.error());
  // Temporaries that a killed run with this data folder left in the
  // system's temporary folder (known by the key just read); the print
  // browser's folder goes to /tmp when the system's is too long for its
  // socket. A large /tmp costs a stat per entry, which no answer waits for.
  std::vector<std::filesystem::path> temps;
  if (auto temp = std::filesystem::temp_directory_path(ec); !ec) {
    temps.push_back(temp);
    if (temp != "/tmp") temps.emplace_back("/tmp");
  }
  ec.clear();
  auto sweep = [temps] {
    for (const auto& t : temps) util::remove_gone_process_temps(t);
  };
  std::jthread temp_sweep;
  try {
    temp_sweep = std::jthread(sweep);
  } catch (const std::system_error&) {
    sweep();  // no thread to spare: the start does it itself
  }

  auto db = open_database(data_dir / kDatabaseFileName);
  if (!db) return std::unexpected(std::move(db).error());
  // No turn runs yet: a call still "running" was cut off by the program's end.
  if (auto closed = close_abandoned_tool_calls(*db, std::nullopt); !closed)
    return std::unexpected("cannot close interrupted tool calls: " + closed.error().text());
  auto store = std::make_shared<util::PoisonMutex<Db>>(std::move(db).value());

  auto secrets = open_secrets_store(data_dir, std::move(keychain));
  if (!secrets) return std::unexpected(secrets.error().text());

  auto state = std::make_shared<AppState>();
  state->secrets = std::move(secrets).value();
  state->build_tool_registry = std::move(build_tool_registry);
  state->data_dir = std::move(data_dir);
  state->store = std::move(store);
  state->session_tasks = new_session_registry();
  state->file_locks = new_file_lock_registry();
  state->task_slots = new_task_slots();
  state->work_pool = std::make_shared<WorkPool>(default_pool_threads());
  state->temp_sweep_ = std::move(temp_sweep);
  return state;
}

}  // namespace pennorak::core
