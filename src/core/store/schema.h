#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "core/store/db.h"

namespace pennorak::core {

inline constexpr const char* kDatabaseFileName = "pennorak.db";

// Opens (creating when missing) the store file, makes every table and
// column exist and backfills the title flag. The error is a file-system
// message or the engine's message.
std::expected<Db, std::string> open_database(const std::filesystem::path& path);

}  // namespace pennorak::core
