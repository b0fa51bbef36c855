#pragma once
// Unpacking a Word, Excel or PowerPoint package into a folder of its parts.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "tools/ooxml/zip_archive.h"
#include "tools/tool_error.h"
#include "util/cancel.h"

namespace pennorak::tools::ooxml {

// What an archive may ask of the disk; beyond these it is refused before
// anything is written.
using UnpackLimits = PackageLimits;

// Fills `target` with the package's entries and returns the entry count.
// Refuses a target that is not a folder, that holds the source, or that is
// a non-empty folder without a top-level [Content_Types].xml (so not an
// earlier unpack); a folder that passes is emptied first. With
// escape_quotes the typographic quotes of parts named like document.xml are
// written as character references.
std::expected<std::uint64_t, ToolError> unpack_package(const std::filesystem::path& source,
                                                       const std::filesystem::path& target, bool escape_quotes,
                                                       const UnpackLimits& limits = {},
                                                       const util::CancelFlag& cancel = nullptr);

}  // namespace pennorak::tools::ooxml
