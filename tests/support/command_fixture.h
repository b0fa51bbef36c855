#pragma once
// A fresh application state in a temporary folder, and a way to call the
// commands on it as the page does: by name, with a JSON argument object,
// waiting for the one answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/keychain.h"
#include "ipc/mod.h"
#include "tools/catalog.h"
#include "support/temp_dir.h"
#include "util/json_read.h"
#include "util/task_runner.h"

namespace pennorak::testing {

// Records every emitted event payload (events come from worker threads).
class RecordingHandle : public core::AppHandle {
 public:
  void emit(std::string_view, const std::string& payload) override {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back(payload);
  }
  void allow_asset_scope(const std::filesystem::path& p) override { granted.push_back(p); }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }
  void clear_events() {
    std::lock_guard<std::mutex> l(m_);
    events_.clear();
  }
  std::vector<std::filesystem::path> granted;

 private:
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = core::build_app_state(dir.path() / "data", tools::build_tool_registry, keychain);
    ASSERT_TRUE(s) << s.error();
    state = *s;
    ctx = ipc::CommandContext{state, &handle, &runner};
  }

  // Runs one command and waits for its answer.
  ipc::CommandResult call_json(std::string_view name, const nlohmann::json& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<ipc::CommandResult> answer;
    bool handled = ipc::invoke_handler(ctx, name, args, [&](ipc::CommandResult r) {
      std::lock_guard<std::mutex> l(m);
      answer = std::move(r);
      cv.notify_all();
    });
    if (!handled) return std::unexpected(ipc::command_not_found_text(name));
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return answer.has_value(); });
    return *answer;
  }
  ipc::CommandResult call(std::string_view name, std::string_view json = "{}") {
    auto args = util::parse_json(json);
    EXPECT_TRUE(args) << json;
    return call_json(name, args ? *args : nlohmann::json::object());
  }

  nlohmann::json ok(std::string_view name, std::string_view json = "{}") {
    auto r = call(name, json);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *util::parse_json(*r) : nlohmann::json();
  }
  std::string err(std::string_view name, std::string_view json = "{}") {
    auto r = call(name, json);
    EXPECT_FALSE(r) << name << " answered " << (r ? *r : "");
    return r ? "" : r.error();
  }

  TempDir dir;
  // Keys live in memory so tests never touch a real keychain.
  std::shared_ptr<core::Keychain> keychain = core::new_memory_keychain();
  RecordingHandle handle;
  util::TaskRunner runner;
  std::shared_ptr<core::AppState> state;
  ipc::CommandContext ctx;
};

}  // namespace pennorak::testing
