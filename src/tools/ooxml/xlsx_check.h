#pragma once
// Opens a written workbook package the way a spreadsheet reader does: the
// workbook part the package names, its sheets and their parts.
#include <expected>
#include <string>

#include "tools/ooxml/zip_archive.h"

namespace pennorak::tools::ooxml {

std::expected<void, std::string> check_xlsx_workbook(const ZipReader& zip);

}  // namespace pennorak::tools::ooxml
