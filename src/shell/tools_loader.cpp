#include "shell/tools_loader.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "jsc/host_process.h"
#include "shell/pdf_worker_ahead.h"
#include "shell/tools_loader_table.h"
#include "tools/clarify.h"
#include "tools/entries.h"
#include "tools/io_plan.h"
#include "util/program_files.h"

using RegistryOut = std::shared_ptr<const pennorak::tools::ToolRegistry>;
using MarkdownOut = std::expected<std::string, std::string>;

// Defined by the tool catalogue; present only where a binary links it.
extern "C" __attribute__((weak)) void pennorak_tools_build_registry(RegistryOut* out);
extern "C" __attribute__((weak)) void pennorak_tools_read_document_markdown(const std::filesystem::path* path,
                                                                           MarkdownOut* out);

namespace pennorak::shell {
namespace {

namespace tl = pennorak::tools;

// A field added to the tool entry must be carried by the table as well.
static_assert(sizeof(tl::ToolSpec) == 144, "carry the new ToolSpec field through pennorak-tool-table");
static_assert(sizeof(tl::ToolFlags) == 4, "carry the new tool flag through pennorak-tool-table");

// The folders linked into the program itself; every other folder is a module.
std::vector<tl::ToolSpec> linked_entries(std::string_view folder) {
  if (folder == "fs") return tl::fs_entries();
  if (folder == "house") return {tl::clarify_ask_spec()};
  return {};
}
bool is_linked(std::string_view folder) { return folder == "fs" || folder == "house"; }

// One subsystem's module, opened once and kept for the life of the process
// (its libraries cannot be unloaded).
struct Module {
  std::once_flag opened;
  void* handle = nullptr;
  std::vector<tl::ToolSpec> specs;
  std::string error;
};

// Every module folder of the table, each opened on its first use. Never
// destroyed: a warm-up thread may still be opening one at exit.
std::map<std::string_view, Module*, std::less<>>& modules() {
  static auto* all = [] {
    auto* m = new std::map<std::string_view, Module*, std::less<>>;
    for (std::size_t i = 0; i < kToolTableSize; ++i)
      if (!is_linked(kToolTable[i].folder) && !m->contains(kToolTable[i].folder))
        m->emplace(kToolTable[i].folder, new Module);
    return m;
  }();
  return *all;
}

Module& open_module(std::string_view folder) {
  Module& m = *modules().at(folder);
  std::call_once(m.opened, [&] {
    std::string name = "pennorak-tools-" + std::string(folder) + ".so";
    std::filesystem::path file = util::program_file(util::ProgramFiles::Modules, name);
    // Lazy binding: a call uses a few of the module's functions.
    m.handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!m.handle) {
      std::string why = dlerror();
      // Under a bound on the address space the module's segments may not
      // fit: that is memory running short, and said so.
      bool short_of_memory = why.find("failed to map segment") != std::string::npos ||
                             why.find("Cannot allocate memory") != std::string::npos;
      m.error = std::string(short_of_memory ? "memory ran short: " : "") + "cannot load the tool module " +
                file.string() + ": " + why;
      return;
    }
    std::string symbol = "pennorak_tools_" + std::string(folder) + "_entries";
    auto entries = reinterpret_cast<void (*)(std::vector<tl::ToolSpec>*)>(dlsym(m.handle, symbol.c_str()));
    if (!entries) {
      m.error = "the tool module " + file.string() + " is incomplete";
      return;
    }
    // Nothing is thrown through call_once: a throw through the C library's
    // once under a tight address-space bound ends the process.
    try {
      entries(&m.specs);
    } catch (const std::bad_alloc&) {
      m.specs.clear();
      m.error = "memory ran short: the tool module " + file.string() + " could not start";
    } catch (const std::exception& e) {
      m.specs.clear();
      m.error = "the tool module " + file.string() + " could not start: " + e.what();
    }
  });
  return m;
}

// The entry with its code for the table's row `index`, from its module.
std::expected<const tl::ToolSpec*, tl::ToolError> module_spec(std::size_t index) {
  const ToolTableRow& row = kToolTable[index];
  Module& m = open_module(row.folder);
  if (!m.error.empty()) return std::unexpected(tl::ToolError::execution(m.error));
  for (const tl::ToolSpec& spec : m.specs)
    if (spec.name == row.name) return &spec;
  return std::unexpected(tl::ToolError::execution("the tool module of " + std::string(row.name) + " lacks it"));
}

// The program's stand-ins for a module tool's code: each opens the module
// on its first use and hands the call to the tool's own function.
template <std::size_t I>
tl::ToolResult forward_handler(const tl::ToolContext& ctx, nlohmann::json args) {
  auto spec = module_spec(I);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return (*spec)->handler(ctx, std::move(args));
}
template <std::size_t I>
std::expected<void, tl::ToolError> forward_plan(tl::Planner& p) {
  auto spec = module_spec(I);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return (*spec)->plan(p);
}
template <std::size_t I>
void forward_changed_paths(const nlohmann::json& args, const nlohmann::json& result, std::vector<std::string>& out) {
  // The call has run, so its module is open.
  if (auto spec = module_spec(I)) (*spec)->changed_paths(args, result, out);
}

constexpr std::size_t kMaxTools = 64;
template <std::size_t... I>
constexpr auto forwarders(std::index_sequence<I...>) {
  return std::tuple{std::array<tl::ToolHandler, sizeof...(I)>{forward_handler<I>...},
                    std::array<tl::PlanRule, sizeof...(I)>{forward_plan<I>...},
                    std::array<tl::ChangedPathsRule, sizeof...(I)>{forward_changed_paths<I>...}};
}
constexpr auto kForwarders = forwarders(std::make_index_sequence<kMaxTools>());

// The catalogue from the table: linked tools as they are, module tools with
// their texts, schema and flags, and stand-ins for their code.
RegistryOut registry_from_table() {
  if (kToolTableSize > kMaxTools) {
    std::fprintf(stderr, "the tool table holds more than %zu tools\n", kMaxTools);
    std::abort();
  }
  const auto& [handlers, plans, changed] = kForwarders;
  std::map<std::string_view, std::vector<tl::ToolSpec>, std::less<>> linked;
  auto registry = std::make_shared<tl::ToolRegistry>();
  registry->specs.reserve(kToolTableSize);
  for (std::size_t i = 0; i < kToolTableSize; ++i) {
    const ToolTableRow& row = kToolTable[i];
    if (is_linked(row.folder)) {
      auto [at, fresh] = linked.try_emplace(row.folder);
      if (fresh) at->second = linked_entries(row.folder);
      for (tl::ToolSpec& spec : at->second)
        if (spec.name == row.name) registry->specs.push_back(std::move(spec));
      continue;
    }
    tl::ToolSpec spec;
    spec.name = row.name;
    spec.label = row.label;
    spec.description = row.description;
    spec.parameters = nlohmann::json::parse(row.parameters);
    spec.handler = handlers[i];
    spec.plan = row.has_plan ? plans[i] : nullptr;
    spec.changed_paths = row.has_changed_paths ? changed[i] : nullptr;
    spec.flags = row.flags;
    spec.turn_description_vision = row.turn_description_vision;
    spec.turn_description_text = row.turn_description_text;
    spec.absent_args = nlohmann::json::parse(row.absent_args);
    registry->specs.push_back(std::move(spec));
  }
  return registry;
}

bool tools_linked() { return pennorak_tools_build_registry && pennorak_tools_read_document_markdown; }

}  // namespace

core::ToolRegistryBuilder tool_registry_builder(ToolModules modules) {
  // Only a running program warms the modules.
  return [modules]() -> RegistryOut {
    if (tools_linked()) {
      RegistryOut out;
      pennorak_tools_build_registry(&out);
      return out;
    }
    if (modules == ToolModules::WarmInBackground) warm_tool_modules();
    return registry_from_table();
  };
}

void warm_tool_modules() {
  if (tools_linked()) return;
  static std::once_flag started;
  std::call_once(started, [] {
    // The modules hold the heavy libraries; a running program opens them
    // while the model is still answering, so its first call finds them open.
    static auto* done = new std::latch(1);
    // An exit waits for the openings in flight rather than tear down what
    // a module's start-up may still use.
    std::atexit([] { done->wait(); });
    // Where no thread can be started the modules open as calls need them.
    try {
      std::thread([] {
        for (auto& [folder, module] : modules()) open_module(folder);
        done->count_down();
      }).detach();
    } catch (const std::system_error&) {
      done->count_down();
    }
  });
}

void prepare_tool_call(std::string_view tool, std::string_view args, jsc::ReadyHosts* ready,
                       const std::filesystem::path& project) {
  if (tools_linked()) return;
  if (tool == "pdf_read") start_pdf_worker_ahead(args, project);
  std::string_view folder;
  for (std::size_t i = 0; i < kToolTableSize; ++i)
    if (kToolTable[i].name == tool) folder = kToolTable[i].folder;
  if (folder.empty() || is_linked(folder)) return;
  // The engine host's mode of the tools that run in one.
  std::optional<std::string> host_mode;
  if (tool == "skill_run") host_mode = "";
  if (tool == "markdown_to_html") host_mode = "--markdown";
  // The host loads its engine while the module that will talk to it opens.
  if (host_mode && ready) ready->start_ahead(*host_mode, *host_mode == "" ? project : std::filesystem::path());
  static auto* done = new std::latch(1);
  // An exit waits for the opening in flight, as warm_tool_modules does.
  std::atexit([] { done->wait(); });
  // Where no thread can be started the call opens it itself.
  try {
    std::thread([folder] {
      open_module(folder);
      done->count_down();
    }).detach();
  } catch (const std::system_error&) {
    done->count_down();
  }
}

std::expected<std::string, std::string> read_document_markdown(const std::filesystem::path& path) {
  auto read = pennorak_tools_read_document_markdown;
  if (!tools_linked()) {
    Module& m = open_module("office");
    if (!m.error.empty()) return std::unexpected(m.error);
    read = reinterpret_cast<void (*)(const std::filesystem::path*, MarkdownOut*)>(
        dlsym(m.handle, "pennorak_tools_read_document_markdown"));
    if (!read) return std::unexpected(std::string("the tool module of office lacks the Markdown reader"));
  }
  MarkdownOut out = std::unexpected(std::string());
  read(&path, &out);
  return out;
}

}  // namespace pennorak::shell
