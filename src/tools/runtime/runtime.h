#pragma once
// Runs one script for skill_run in the script host, a process of its own
// with a memory limit: a fresh engine context, the host functions, the
// prelude, the libraries the script names, main().
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsc/engine.h"
#include "jsc/host_process.h"
#include "tools/context.h"
#include "tools/runtime/host_context.h"
#include "tools/tool_error.h"

namespace pennorak::tools::runtime {

struct ScriptOutput {
  nlohmann::json result;
  std::vector<std::string> written_paths;  // as the script spelled them, in write order
};

struct RunLimits {
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds grace{2'000};  // waited for after the timeout
  std::uint64_t memory_mib = jsc::kHostMemoryMib;
  std::filesystem::path host;  // empty: the engine host beside the program
  jsc::ReadyHosts* ready = nullptr;  // the application state's hosts started ahead, if any
};

// Blocks until the run answers, the timeout plus the grace period passes,
// or `cancel` (the turn's flag, may be null) is set; then the host is
// ended. Failure: the ScriptErrorReport as a structured error, or an
// execution error when the host cannot start.
std::expected<ScriptOutput, ToolError> run_script_with_timeout(const std::filesystem::path& root,
                                                                const std::string& script, RunLimits limits,
                                                                std::optional<std::string> script_path,
                                                                TurnScopeHandle scope,
                                                                util::CancelFlag cancel = nullptr);

// A run's engine, made before the run is known (a host started ahead has
// it ready): a fresh context with the host functions and the prelude. It
// belongs to the thread that made it and serves one run.
struct ScriptEngine {
  ScriptEngine();
  jsc::Engine engine;
  std::string init_error;  // the run's failure when the prelude did not load
};

// The run itself, on the calling thread (a script thread of the host).
std::expected<ScriptOutput, std::string> execute_script(const std::filesystem::path& root, const std::string& script,
                                                        std::chrono::milliseconds timeout);
std::expected<ScriptOutput, std::string> execute_script(ScriptEngine& engine, const std::filesystem::path& root,
                                                        const std::string& script, std::chrono::milliseconds timeout);

}  // namespace pennorak::tools::runtime
