#pragma once
// Reading a whole file into memory, with the system's error texts.
#include <expected>
#include <filesystem>
#include <string>

namespace pennorak::core {

// Reads fd to its end and closes it; the system's text on failure.
std::expected<std::string, std::string> read_fd_to_end(int fd);

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace pennorak::core
