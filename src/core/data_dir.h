#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace pennorak::core {

inline constexpr const char* kAppIdentifier = "com.zentrova.pennorak";

// $XDG_DATA_HOME/com.zentrova.pennorak, else ~/.local/share/com.zentrova.pennorak;
// absent when no home folder is known.
std::optional<std::filesystem::path> resolve_app_data_dir();

// The everyday data folders, whatever XDG_DATA_HOME says now:
// ~/.local/share/com.zentrova.pennorak under $HOME and under the account's
// home folder (once when they are the same). Another run of the program
// may use them at the same time, so they are fenced off as well.
std::vector<std::filesystem::path> default_app_data_dirs();

}  // namespace pennorak::core
