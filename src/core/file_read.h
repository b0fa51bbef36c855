#pragma once
// Reading a whole file into memory, with the system's error texts. Files
// are opened without blocking and only when regular, and a whole read stops
// at a size limit, so a FIFO, a device or a huge sparse file under a
// document's name is refused instead of hanging or filling memory.
#include <cstdint>
#include <limits>
#include <expected>
#include <filesystem>
#include <string>

#include "core/sandbox.h"

namespace pennorak::core {

// The most a whole read or a private copy of one file takes, unless the
// caller states another limit.
inline constexpr std::uint64_t kWholeFileLimit = 512ull << 20;
// The limit of a file that is never read whole, only as a library needs it
// (the PDF engines): any size.
inline constexpr std::uint64_t kNoWholeReadLimit = std::numeric_limits<std::uint64_t>::max();

// "file is too large: {size} bytes (limit {limit} bytes)".
std::string file_too_large_text(std::uint64_t size, std::uint64_t limit);

// The size of the open file fd, or file_too_large_text past limit.
std::expected<std::uint64_t, std::string> checked_file_size(int fd, std::uint64_t limit = kWholeFileLimit);

// Opens a file by name (a temporary of ours, or fd_path of a checked
// handle) for reading, without blocking and only when it is a regular file.
std::expected<FileHandle, std::string> open_regular_file(const std::filesystem::path& path);

// Reads fd to its end and closes it; the system's text on failure, or
// file_too_large_text once more than limit bytes are there.
std::expected<std::string, std::string> read_fd_to_end(int fd, std::uint64_t limit = kWholeFileLimit);

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::uint64_t limit = kWholeFileLimit);

// Reads a project file through a handle opened beneath the root, so a folder
// swapped for a link meanwhile cannot lead the read out of the project. The
// sandbox's refusal text or the system's.
std::expected<std::string, std::string> read_project_file(const std::filesystem::path& root,
                                                          const std::filesystem::path& path,
                                                          std::uint64_t limit = kWholeFileLimit);

// The path of an open descriptor, for a library in this process that opens
// files by name: it names the file that was opened, whatever happens to the
// file's own path meanwhile.
std::string fd_path(int fd);

}  // namespace pennorak::core
