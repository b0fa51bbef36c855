#pragma once
// The one application state, built once at start-up and shared by every
// command and turn. Shared members are reference-counted handles so tasks
// that outlive their command keep the same tables.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "core/file_locks.h"
#include "core/secrets.h"
#include "core/session_tasks.h"
#include "core/store/db.h"
#include "core/task_slots.h"
#include "core/work_pool.h"
#include "util/poison_mutex.h"

namespace pennorak::tools {
struct ToolRegistry;
}
namespace pennorak::jsc {
class ReadyHosts;
}

namespace pennorak::core {

// The one connection; callers hold the mutex for a whole store operation.
using StoreHandle = std::shared_ptr<util::PoisonMutex<Db>>;

using ToolRegistryBuilder = std::function<std::shared_ptr<const tools::ToolRegistry>()>;

struct AppState {
  SecretsStore secrets;
  // The tool catalogue (names, schemas, plans), built on first use, which
  // commands without tools never need; a subsystem's module opens on the
  // first call of one of its tools. Null without a builder.
  std::shared_ptr<const tools::ToolRegistry> tool_registry() const;
  ToolRegistryBuilder build_tool_registry;
  std::filesystem::path data_dir;
  StoreHandle store;
  SessionTaskRegistryHandle session_tasks;
  FileLockRegistryHandle file_locks;
  TaskSlotsHandle task_slots;
  // Engine hosts started ahead of their calls (jsc/host_process.h), set by
  // the carrier that wants them; they end with the state. Null: none.
  std::shared_ptr<jsc::ReadyHosts> ready_hosts;
  // The threads every fan-out across cores shares; each tool call is
  // handed it in its context.
  std::shared_ptr<WorkPool> work_pool;

 private:
  friend std::expected<std::shared_ptr<AppState>, std::string> build_app_state(std::filesystem::path,
                                                                               ToolRegistryBuilder,
                                                                               std::shared_ptr<Keychain>);
  mutable std::once_flag tool_registry_built_;
  mutable std::shared_ptr<const tools::ToolRegistry> tool_registry_;
  // The sweep of a gone run's temporaries, off the start's path; the
  // state's end waits for it, so it is never cut short. Last member: it
  // joins before anything else goes.
  std::jthread temp_sweep_;
};

// Creates the data directory, opens pennorak.db in it and sets up empty
// registries. Stops at the first failure; what was created stays on disk.
// What a killed run left in the temporary folders is removed on a thread
// of the state's, done by the time the state is gone.
// Without a keychain the key store uses the system's Secret Service.
std::expected<std::shared_ptr<AppState>, std::string> build_app_state(std::filesystem::path data_dir,
                                                                      ToolRegistryBuilder build_tool_registry = {},
                                                                      std::shared_ptr<Keychain> keychain = nullptr);

}  // namespace pennorak::core
