#pragma once
// `pennorak tool NAME 'JSON' --project DIR [--model ID]`: one tool call run
// as a turn's tool step runs it (I/O plan, file locks, turn scope, the
// dispatcher) against DIR as the project root, with a fresh turn id and no
// session rows. The answer goes to standard output (exit 0), a tool
// error's display text too (exit 1); events go to standard error as JSON
// lines. Usage errors exit 2.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "core/app_state.h"

namespace pennorak::shell {

inline constexpr const char* kToolUsage =
    "用法：pennorak tool 工具名 'JSON' --project 目录 [--model 模型ID]\n"
    "      pennorak tool --list           列出全部工具，每行一个\n"
    "      pennorak tool 工具名 --help    查看工具的说明和参数的 JSON Schema";

// `tool --list` and `tool NAME --help`, answered from the registry alone
// (no data folder, no project): the exit status, or nothing when the
// arguments ask for neither.
std::optional<int> run_tool_help(std::span<const std::string> args, const core::ToolRegistryBuilder& build,
                                 std::ostream& out, std::ostream& err);

// args: what follows "tool" on the command line. `interrupt`, when set
// while the call runs, cancels it as the turn's cancel would.
int run_tool_command(const std::filesystem::path& data_dir, std::span<const std::string> args, std::ostream& out,
                     std::ostream& err, std::shared_ptr<std::atomic<bool>> interrupt = nullptr);

}  // namespace pennorak::shell
