#pragma once
// Restarting the program in place: the carrier asks for it and ends its
// loop; main then releases what it holds and replaces the process with a
// fresh start of the program file (which an update may have replaced).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pennorak::shell {

// Records the program's file; call once at start, before any update can
// replace it (afterwards /proc/self/exe names the deleted old file).
void record_program_path();
std::optional<std::filesystem::path> program_path();

void request_restart();
bool restart_requested();

// Replaces the process with `args` run from program_path(); returns only on
// failure, with the reason.
std::string exec_program(const std::vector<std::string>& args);

// The serve carrier keeps its token across a restart so the open page can
// reconnect: the token travels in an anonymous memory file whose number is
// in this variable, never on the command line.
inline constexpr const char* kServeTokenFdVariable = "PENNORAK_SERVE_TOKEN_FD";

// Puts the token in a memory file the next program inherits and names it in
// the environment.
std::expected<void, std::string> hand_over_serve_token(const std::string& token);
// Takes a handed-over token (and clears the variable); nullopt when there is
// none or it is not a well-formed token.
std::optional<std::string> take_serve_token();

}  // namespace pennorak::shell
