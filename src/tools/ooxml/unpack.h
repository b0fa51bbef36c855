#pragma once
// Unpacking a Word, Excel or PowerPoint package into a folder of its parts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "tools/ooxml/zip_archive.h"
#include "tools/tool_error.h"
#include "util/cancel.h"

namespace pennorak::tools::ooxml {

// What an archive may ask of the disk; beyond these it is refused before
// anything is written.
using UnpackLimits = PackageLimits;

// Written at the top of every folder an unpack fills; only a folder that
// holds it is ever replaced. Packing leaves it out.
inline constexpr std::string_view kUnpackMarker = ".pennorak-unpacked";

// Fills `target` with the package's entries and returns the entry count.
// Refuses a target that is not a folder, that holds the source, or that is
// a non-empty folder without the marker (so not an earlier unpack). The
// parts are written into a hidden folder beside the target that replaces it
// only once the whole archive was read; a failure leaves it as it was. With
// escape_quotes the typographic quotes of parts named like document.xml are
// written as character references.
std::expected<std::uint64_t, ToolError> unpack_package(const std::filesystem::path& source,
                                                       const std::filesystem::path& target, bool escape_quotes,
                                                       const UnpackLimits& limits = {},
                                                       const util::CancelFlag& cancel = nullptr);

}  // namespace pennorak::tools::ooxml
