#pragma once
#include <filesystem>
#include <optional>

namespace pennorak::core {

inline constexpr const char* kAppIdentifier = "com.zentrova.pennorak";

// $XDG_DATA_HOME/com.zentrova.pennorak, else ~/.local/share/com.zentrova.pennorak;
// absent when no home folder is known.
std::optional<std::filesystem::path> resolve_app_data_dir();

}  // namespace pennorak::core
