#pragma once
// Writes a whole file inside the project: the parent folder is opened
// beneath the root (no link leads out), the bytes go to a temporary file in
// that folder, which is then renamed over the target.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/atomic_write.h"

namespace pennorak::tools::runtime {

// `path` must lie inside `root` (both absolute, as the sandbox gave them).
// Creates missing parent folders. Failure: the system's error text.
std::expected<void, std::string> write_file_beneath(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);

// The same for a file the script read before, at the version `stamp`
// (nothing: it was not there): written only over that version, or refused
// (core::kChangedSinceReadText) when another writer replaced it since;
// `stamp` then becomes the version written.
std::expected<void, std::string> rewrite_file_beneath(const std::filesystem::path& root,
                                                      const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::optional<core::FileStamp>& stamp);

}  // namespace pennorak::tools::runtime
