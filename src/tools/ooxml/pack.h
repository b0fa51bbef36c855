#pragma once
// Packing a folder of OOXML parts back into a package: validate, write
// every file in a fixed order into a temporary archive beside the output,
// reopen it, then put it in the output's place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "tools/ooxml/validate/mod.h"
#include "tools/ooxml/zip_archive.h"
#include "tools/tool_error.h"
#include "util/cancel.h"

namespace pennorak::tools::ooxml {

// Every file under `current`, recursively, named relative to `root` with
// '/' separators. Links are followed only while they stay inside the root,
// and no folder is entered twice; a link out of the root is an error.
std::expected<void, ToolError> collect_package_files(const std::filesystem::path& root,
                                                     const std::filesystem::path& current,
                                                     std::vector<ZipWriteEntry>& out);

// [Content_Types].xml first, then by name, byte by byte; stable.
void sort_package_entries(std::vector<ZipWriteEntry>& entries);

// Reopens a written archive: it must hold [Content_Types].xml, and a
// workbook (judged by `as_path`'s extension "xlsx") must open as one.
std::expected<void, ToolError> check_package_roundtrip(const std::filesystem::path& archive,
                                                       const std::filesystem::path& as_path);

// The archive is written as its parts are read: they are cut into pieces
// of piece_bytes, deflated pieces_at_once at a time side by side, so the
// pack holds a few pieces (beside what validation reads), whatever the
// package's size.
struct PackLimits {
  std::size_t piece_bytes = 512 << 10;
  std::size_t pieces_at_once = 8;
  // How a piece is deflated: the bytes of `window` from `begin` on, primed
  // with those before it, the stream ended when `last`; unset: zlib at
  // level 6.
  std::function<std::expected<std::string, std::string>(std::string_view window, std::size_t begin, bool last)> deflate{};
};

// Validates the folder, then writes the package at output (a path from
// resolve_write_path under root). The output is replaced only by a
// complete, reopened archive; any failure leaves it as it was, and a
// failed validation makes nothing. The observer sees the parts as
// validation walks them.
std::expected<void, ToolError> pack_package(const std::filesystem::path& root, const std::filesystem::path& folder,
                                            const std::filesystem::path& output,
                                            const std::optional<std::filesystem::path>& original,
                                            const util::CancelFlag& cancel = nullptr,
                                            PartObserver* observer = nullptr, const PackLimits& limits = {});

}  // namespace pennorak::tools::ooxml
