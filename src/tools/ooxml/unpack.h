#pragma once
// Unpacking a Word, Excel or PowerPoint package into a folder of its parts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/app_state.h"
#include "tools/ooxml/zip_archive.h"
#include "tools/tool_error.h"
#include "util/cancel.h"

namespace pennorak::tools::ooxml {

// What an archive may ask of the disk; beyond these it is refused before
// anything is written.
using UnpackLimits = PackageLimits;

// Written at the top of every folder an unpack fills, for the people who
// find it; it grants nothing (the store's record does). Packing leaves it out.
inline constexpr std::string_view kUnpackMarker = ".pennorak-unpacked";

// Fills `target` with the package's entries and returns the entry count.
// Refuses a target that is not a folder, that holds the source, or that is
// a non-empty folder other than the very one an earlier unpack filled as
// `records` (the store) has it; without a store only an empty or missing
// target is filled. Each filled folder is recorded there. The
// parts are written into a hidden folder beside the target that replaces it
// only once the whole archive was read; a failure leaves it as it was. With
// escape_quotes the typographic quotes of parts named like document.xml are
// written as character references.
// Both paths lie under root; every open happens beneath it.
std::expected<std::uint64_t, ToolError> unpack_package(const std::filesystem::path& root,
                                                       const std::filesystem::path& source,
                                                       const std::filesystem::path& target, bool escape_quotes,
                                                       const UnpackLimits& limits = {},
                                                       const util::CancelFlag& cancel = nullptr,
                                                       const core::StoreHandle& records = nullptr);

}  // namespace pennorak::tools::ooxml
