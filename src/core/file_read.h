#pragma once
// Reading a whole file into memory, with the system's error texts.
#include <expected>
#include <filesystem>
#include <string>

namespace pennorak::core {

// Reads fd to its end and closes it; the system's text on failure.
std::expected<std::string, std::string> read_fd_to_end(int fd);

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Reads a project file through a handle opened beneath the root, so a folder
// swapped for a link meanwhile cannot lead the read out of the project. The
// sandbox's refusal text or the system's.
std::expected<std::string, std::string> read_project_file(const std::filesystem::path& root,
                                                          const std::filesystem::path& path);

// The path of an open descriptor, for a library in this process that opens
// files by name: it names the file that was opened, whatever happens to the
// file's own path meanwhile.
std::string fd_path(int fd);

}  // namespace pennorak::core
