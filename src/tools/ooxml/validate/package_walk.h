#pragma once
// The package folder walk of validation: depth first, in the order the file
// system lists entries, never following symbolic links, and the file
// helpers the rules share.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/charset.h"

namespace pennorak::tools::ooxml {

struct WalkEntry {
  std::filesystem::path path;  // absolute
  std::string rel;             // relative to the folder, '/' separated, invalid UTF-8 replaced
  bool regular_file = false;   // a regular file, not a link
};

// Calls visit for every entry below dir (a folder before its contents).
// visit returns false to stop. A walk error is handed to on_error, which
// returns false to stop the walk with that text ("IO error for operation
// on {}: {}") as the result.
std::expected<void, std::string> walk_package(const std::filesystem::path& dir,
                                              const std::function<bool(const WalkEntry&)>& visit,
                                              const std::function<bool(const std::string&)>& on_error);

// The whole part file, read as every reader of parts reads a part
// (util::decode_part): its UTF-8 text and the form its bytes had; the
// error is the system's text, or util::kNotUtf8Text.
std::expected<util::DecodedPart, std::string> read_part_file(const std::filesystem::path& path);
// The text alone.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// The file's text, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_optional_part(const std::filesystem::path& path);

}  // namespace pennorak::tools::ooxml
