#include "shell/tools_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/program_files.h"

using RegistryOut = std::shared_ptr<const pennorak::tools::ToolRegistry>;
using MarkdownOut = std::expected<std::string, std::string>;

// Defined by the tool catalogue; present only where a binary links it.
extern "C" __attribute__((weak)) void pennorak_tools_build_registry(RegistryOut* out);
extern "C" __attribute__((weak)) void pennorak_tools_read_document_markdown(const std::filesystem::path* path,
                                                                           MarkdownOut* out);

namespace pennorak::shell {
namespace {

struct ToolsModule {
  void (*build_registry)(RegistryOut*) = nullptr;
  void (*read_markdown)(const std::filesystem::path*, MarkdownOut*) = nullptr;
  std::string error;
};

const ToolsModule& tools_module() {
  static const ToolsModule module = [] {
    ToolsModule m;
    if (pennorak_tools_build_registry && pennorak_tools_read_document_markdown) {
      m.build_registry = pennorak_tools_build_registry;
      m.read_markdown = pennorak_tools_read_document_markdown;
      return m;
    }
    std::filesystem::path file = util::program_file(util::ProgramFiles::Modules, kToolsModuleName);
    // Kept for the life of the process: its libraries cannot be unloaded.
    // Lazy binding: most calls use a few of its libraries, and binding all
    // of their functions up front was most of a short command's start.
    void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      m.error = "cannot load the tool module " + file.string() + ": " + dlerror();
      return m;
    }
    m.build_registry = reinterpret_cast<void (*)(RegistryOut*)>(dlsym(handle, "pennorak_tools_build_registry"));
    m.read_markdown = reinterpret_cast<void (*)(const std::filesystem::path*, MarkdownOut*)>(
        dlsym(handle, "pennorak_tools_read_document_markdown"));
    if (!m.build_registry || !m.read_markdown) m.error = "the tool module " + file.string() + " is incomplete";
    return m;
  }();
  return module;
}

}  // namespace

core::ToolRegistryBuilder tool_registry_builder() {
  return []() -> RegistryOut {
    const ToolsModule& m = tools_module();
    if (!m.build_registry) {
      // Nothing can stand in for the tools; say why and stop rather than
      // run turns that cannot call any.
      std::fprintf(stderr, "%s\n", m.error.c_str());
      std::abort();
    }
    RegistryOut out;
    m.build_registry(&out);
    return out;
  };
}

std::expected<std::string, std::string> read_document_markdown(const std::filesystem::path& path) {
  const ToolsModule& m = tools_module();
  if (!m.read_markdown) return std::unexpected(m.error);
  MarkdownOut out = std::unexpected(std::string());
  m.read_markdown(&path, &out);
  return out;
}

}  // namespace pennorak::shell
