#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/work_pool.h"
#include "tools/registry.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

ToolRegistry fake_registry() {
  ToolRegistry r;
  r.specs.push_back({.name = "boom", .handler = [](const ToolContext&, json) -> ToolResult {
                       throw std::runtime_error("secret payload");
                     }});
  r.specs.push_back({.name = "structured", .handler = [](const ToolContext&, json) -> ToolResult {
                       return std::unexpected(ToolError::structured({{"error", "file_busy"}, {"path", "a"}}));
                     }});
  r.specs.push_back({.name = "echo", .handler = [](const ToolContext&, json args) -> ToolResult { return args; }});
  return r;
}

ToolResult run(const ToolRegistry& r, std::string_view name, json args = json::object()) {
  return dispatch_tool(std::move(args), r, ToolContext{}, name);
}

TEST(DispatchTool, ResultsAndFailuresAsTheModelSeesThem) {
  auto registry = fake_registry();
  struct Case {
    const char* name;
    const char* seen;
  };
  const Case cases[] = {
      {"echo", R"({"x":1})"},
      // The payload of a throwing handler is never shown.
      {"boom", R"({"error":"execution error: tool boom panicked"})"},
      {"structured", R"({"error":"file_busy","path":"a"})"},
      {"Echo", R"({"error":"unknown tool: Echo"})"},
      {"Pdf_read", R"({"error":"unknown tool: Pdf_read"})"},
      {"pdf_read ", R"({"error":"unknown tool: pdf_read "})"},
  };
  for (const auto& c : cases) {
    auto r = run(registry, c.name, json{{"x", 1}});
    EXPECT_EQ(r ? r->dump() : structured_tool_error(r.error()).dump(), c.seen) << c.name;
  }
}

// A call's work fans out on the pool its context hands it, and on the
// call's own thread alone without one.
TEST(DispatchTool, TheCallsWorkRunsOnThePoolItsContextHands) {
  ToolSpec spec{.name = "fan", .handler = [](const ToolContext& ctx, json) -> ToolResult {
                  std::mutex m;
                  std::set<std::thread::id> threads;
                  std::atomic<int> started{0};
                  // With a pool each item waits for the other to start, which
                  // only a second thread can do while the first waits.
                  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ctx.work_pool ? 10 : 0);
                  core::parallel_for(2, [&](std::size_t) {
                    ++started;
                    while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                    std::lock_guard lock(m);
                    threads.insert(std::this_thread::get_id());
                  });
                  return json(threads.size());
                }};
  ToolContext ctx;
  ctx.work_pool = std::make_shared<core::WorkPool>(2);
  EXPECT_EQ(dispatch_tool(spec, ctx, json::object()), json(2));
  ctx.work_pool = nullptr;
  EXPECT_EQ(dispatch_tool(spec, ctx, json::object()), json(1));
}

}  // namespace
