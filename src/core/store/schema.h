#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "core/store/db.h"

namespace pennorak::core {

inline constexpr const char* kDatabaseFileName = "pennorak.db";

// Opens (creating when missing) the store file in write-ahead-log mode,
// makes every table, column and index exist and, when the title flag
// column is new, backfills it. The error is a file-system
// message or the engine's message.
std::expected<Db, std::string> open_database(const std::filesystem::path& path);

}  // namespace pennorak::core
