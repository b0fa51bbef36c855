#pragma once
// The tool subsystems live in a module beside the program
// (pennorak-tools.so), opened on the first use of a tool, so commands
// without tools start without libvips, Poppler, DuckDB or JavaScriptCore.
// A binary that links the tools itself (the tests) uses its own copy.
#include <expected>
#include <filesystem>
#include <string>

#include "core/app_state.h"

namespace pennorak::shell {

inline constexpr const char* kToolsModuleName = "pennorak-tools.so";

// Builds the catalogue through the module; fails loudly when the module
// is missing, since no turn can run without it.
core::ToolRegistryBuilder tool_registry_builder();

// A project document as Markdown, for the starter suggestions.
std::expected<std::string, std::string> read_document_markdown(const std::filesystem::path& path);

}  // namespace pennorak::shell
