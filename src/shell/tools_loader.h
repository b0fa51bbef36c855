#pragma once
// The tool subsystems live in modules beside the program
// (pennorak-tools-FOLDER.so), each opened on the first call of one of its
// tools; the program itself holds every tool's entry (shell/
// tools_loader_table.h) and the file and clarify tools, so the catalogue,
// the tool list and a file tool's call open no module at all. A binary that
// links the tools itself (the tests) uses its own copy.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "jsc/host_process.h"

namespace pennorak::shell {

enum class ToolModules {
  OnFirstCall,       // a short command: open only what its call needs
  WarmInBackground,  // a running program: open them all early, off the main thread
};

// Builds the catalogue; a module that cannot be opened fails the calls of
// its tools with the reason.
core::ToolRegistryBuilder tool_registry_builder(ToolModules modules = ToolModules::OnFirstCall);

// Opens every module on a thread of its own, once.
void warm_tool_modules();

// For a command that is about to call `tool`: opens the tool's module on a
// thread of its own and, for a tool that runs in an engine host, starts
// the host in `ready` (for a script, bound to `project`), and for a PDF
// read the page worker on the document its `args` name, so all load while
// the command gets ready for the call.
void prepare_tool_call(std::string_view tool, std::string_view args, jsc::ReadyHosts* ready,
                       const std::filesystem::path& project);

// A project document as Markdown, for the starter suggestions.
std::expected<std::string, std::string> read_document_markdown(const std::filesystem::path& path);

}  // namespace pennorak::shell
