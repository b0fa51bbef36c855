#pragma once
// The main part of a package (the document, workbook or presentation) is
// the part its root relationships name with the officeDocument
// relationship; writers may put it under any name.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/ooxml/zip_archive.h"

namespace pennorak::tools::ooxml {

inline constexpr std::string_view kRootRelsPart = "_rels/.rels";

// The part name (no leading "/") that the first internal officeDocument
// relationship of a root relationships text targets; none without one.
std::optional<std::string> office_document_target(std::string_view root_rels);
// Whether the root relationships name the main part only by External
// officeDocument relationships.
bool only_external_office_document(std::string_view root_rels);

// The main part of a package, in an archive or unpacked in a folder, as
// every reader and every writer of packages finds it: the officeDocument
// target when the package holds that part, else `fallback` when it holds
// that, else the target named (so that reading it fails naming the part
// the package points to), else `fallback`. A package whose only
// officeDocument relationships are External names no part of its own as
// its main part: it is refused with kExternalMainPart, by all alike.
inline constexpr std::string_view kExternalMainPart =
    "_rels/.rels: the officeDocument relationship is External, so no part of the package is its main part; no "
    "program can open the package without one";
std::expected<std::string, std::string> locate_main_part(const ZipReader& zip, std::string_view fallback);
std::expected<std::string, std::string> locate_main_part(const std::filesystem::path& folder, std::string_view fallback);

// The relationships part of a part ("word/document.xml" ->
// "word/_rels/document.xml.rels"; the package itself, "", -> "_rels/.rels").
std::string relationships_part(std::string_view part);

// The folder of a part, "" for one at the package root.
std::string_view part_folder(std::string_view part);

}  // namespace pennorak::tools::ooxml
