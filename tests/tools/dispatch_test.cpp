/*
 * Pins what dispatch_tool does around a handler: finding it by name, checking the arguments of
 * tools that write, lending it the context's threads, and turning failures into errors. Small
 * made-up specs stand in for real tools, so each behaviour shows alone. One overload looks the
 * name up in a registry, the other takes a spec directly.
 */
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

// One handler throws, one returns a structured error and one gives its arguments back, which
// covers the ways a call can end.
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
  // Names must match exactly: "Echo" is unknown although echo is registered, and the error repeats
  // the name as given, trailing space included.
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
    // Success and failure are both reduced to JSON text. Keys come out sorted, so error stands
    // before path.
    EXPECT_EQ(r ? r->dump() : structured_tool_error(r.error()).dump(), c.seen) << c.name;
  }
}

// A tool that writes runs only with arguments its schema names, at any
// depth, unless the schema takes others; a tool that writes nothing is
// left to take what it takes.
TEST(DispatchTool, AWritingToolRefusesArgumentsItsSchemaDoesNotName) {
  const auto echo = [](const ToolContext&, json args) -> ToolResult { return args; };
  // Reports no paths; having a changed_paths function at all is what makes a spec count as a
  // writing tool.
  const auto changes = [](const json&, const json&, std::vector<std::string>&) {};
  // The top level does not mention additionalProperties, which counts as closed for a writing
  // tool. Below it, items needs a check of each element, open takes any further key, and shut
  // forbids them outright.
  const json schema = json::parse(R"({"type":"object","properties":{"path":{"type":"string"},
      "items":{"type":"array","items":{"type":"object","properties":{"at":{"type":"string"}}}},
      "open":{"type":"object","properties":{},"additionalProperties":{"type":"string"}},
      "shut":{"type":"object","properties":{"a":{}},"additionalProperties":false}}})");
  ToolRegistry r;
  // An absent_args entry adds its reason to the refusal when that very argument turns up, as the
  // "sheet" case shows.
  r.specs.push_back({.name = "put", .parameters = schema, .handler = echo, .changed_paths = changes,
                     .absent_args = {{"sheet", "put writes one sheet"}}});
  r.specs.push_back({.name = "look", .parameters = schema, .handler = echo});
  // Opens the top level only; the nested objects keep their own rules.
  json loose = schema;
  loose["additionalProperties"] = true;
  r.specs.push_back({.name = "loose", .parameters = loose, .handler = echo, .changed_paths = changes});
  // A null refusal means the tool runs. Nested faults are named by their path, counted from zero:
  // the second item's extra key is "items[1].to". The list of accepted names stays the top-level
  // one even then.
  const std::pair<json, const char*> cases[] = {
      {{{"path", "a"}, {"items", json::array({{{"at", "x"}}})}, {"open", {{"any", "y"}}}, {"shut", {{"a", 1}}}}, nullptr},
      {{{"path", "a"}, {"sheet", "S"}},
       "invalid args: put has no argument \"sheet\": put writes one sheet; it takes items, open, path, shut, and nothing "
       "was written"},
      {{{"pathh", "a"}}, "invalid args: put has no argument \"pathh\"; it takes items, open, path, shut, and nothing was written"},
      {{{"items", json::array({{{"at", "x"}}, {{"at", "y"}, {"to", "z"}}})}},
       "invalid args: put has no argument \"items[1].to\"; it takes items, open, path, shut, and nothing was written"},
      {{{"shut", {{"b", 1}}}}, "invalid args: put has no argument \"shut.b\"; it takes items, open, path, shut, and nothing was written"},
  };
  for (const auto& [args, refusal] : cases) {
    auto put = run(r, "put", args);
    EXPECT_EQ(put ? std::string("ran") : put.error().text(), refusal ? refusal : "ran") << args.dump();
    // The same schema without changed_paths: each case runs, including those refused to put.
    EXPECT_TRUE(run(r, "look", args)) << args.dump();
    // Other keys at the top are its own; those below are still checked.
    EXPECT_EQ(run(r, "loose", args).has_value(), !refusal || args.contains("sheet") || args.contains("pathh")) << args.dump();
  }
}

// A call's work fans out on the pool its context hands it, and on the
// call's own thread alone without one.
TEST(DispatchTool, TheCallsWorkRunsOnThePoolItsContextHands) {
  // Answers with the number of distinct threads that took part. With a pool, the first item raises
  // started to 1 and spins until a second thread raises it to 2, so one quick thread cannot take
  // both. The ten-second limit keeps a broken pool from hanging the test; without a pool the limit
  // is already past, as the second item cannot start until the first returns.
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
                    // Both items may arrive here at once, and std::set does not allow concurrent
                    // inserts.
                    std::lock_guard lock(m);
                    threads.insert(std::this_thread::get_id());
                  });
                  return json(threads.size());
                }};
  ToolContext ctx;
  ctx.work_pool = std::make_shared<core::WorkPool>(2);
  EXPECT_EQ(dispatch_tool(spec, ctx, json::object()), json(2));
  // Spec and context stay the same apart from the pool, so the drop from 2 threads to 1 can come
  // only from its absence.
  ctx.work_pool = nullptr;
  EXPECT_EQ(dispatch_tool(spec, ctx, json::object()), json(1));
}

}  // namespace
