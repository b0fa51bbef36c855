/*
 * Gives each test a temporary project folder, a tool context with fixed ids, and a turn scope tied
 * to a fresh lock registry and held-lock set. Scripts go through run, which reads ready_ and the
 * context's cancel flag at call time, so a test sets those before it. ok and error_detail wrap run
 * and assert success or failure, while put and get touch the project files directly, without a
 * script.
 */
#pragma once
// A temporary project and one skill_run call against it with a turn scope.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/file_locks.h"
#include "core/scratch.h"
#include "support/temp_dir.h"
#include "tools/io_plan.h"
#include "tools/runtime/runtime.h"
#include "tools/runtime/skill.h"

namespace pennorak::tools::runtime {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so a link in the temporary path cannot make root_ differ from a resolved path.
    root_ = std::filesystem::canonical(dir_.path());
    registry_ = core::new_file_lock_registry();
    held_ = core::new_held_file_locks();
    ctx_.project_root = root_;
    ctx_.project_id = "p1";
    ctx_.session_id = "session-1";
    ctx_.turn_id = "turn-1";
    ctx_.session_label = "会话一";
    ctx_.lock_registry = registry_;
    // Made last, once the context holds its ids and lock registry.
    ctx_.turn_scope = new_turn_scope(ctx_, held_);
  }

  // The run's JSON result, or the failure object.
  std::expected<ScriptOutput, nlohmann::json> run(const std::string& script, int timeout_ms = 30000,
                                                  bool with_scope = true) {
    RunLimits limits;
    limits.timeout = std::chrono::milliseconds(timeout_ms);
    limits.ready = ready_;
    auto out = run_script_with_timeout(root_, script, limits, std::string("s.js"),
                                       with_scope ? ctx_.turn_scope : nullptr, ctx_.cancel);
    if (!out) return std::unexpected(structured_tool_error(out.error()));
    return std::move(*out);
  }
  nlohmann::json ok(const std::string& script) {
    auto r = run(script);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().dump());
    // A failed run is recorded but not fatal: the caller gets null and goes on to its own
    // comparison.
    return r ? r->result : nlohmann::json();
  }
  std::string error_detail(const std::string& script, int timeout_ms = 30000) {
    auto r = run(script, timeout_ms);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().value("detail", r.error().value("error", ""));
  }

  void put(const std::string& rel, std::string_view data) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // A missing file reads as an empty string, just as an empty file does.
  std::string get(const std::string& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing::TempDir dir_;
  std::filesystem::path root_;
  core::FileLockRegistryHandle registry_;
  core::HeldFileLocks held_;
  ToolContext ctx_;
  jsc::ReadyHosts* ready_ = nullptr;  // hosts started ahead, as the state holds them
};

}  // namespace pennorak::tools::runtime
