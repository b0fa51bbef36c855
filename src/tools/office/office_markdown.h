#pragma once
// Office documents, PDFs and text files read as Markdown for the model.
// OOXML packages are rendered by our own readers; legacy .doc, .xls and
// .ppt files go through LibreOffice into a temporary OOXML file first.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_error.h"
#include "util/cancel.h"
#include "util/result.h"

namespace pennorak::tools {

enum class OfficeFormat { Docx, Xlsx, Pptx, Doc, Xls, Ppt };

// The format of an extension (without its dot), ASCII letters in any case.
std::optional<OfficeFormat> office_format_of_extension(std::string_view extension);
// "Docx", "Xlsx", "Pptx", "Doc", "Xls", "Ppt".
std::string_view office_format_name(OfficeFormat format);

// Every page's text layer, each page tidied (line ends, runs of blanks and
// of empty lines) and the non-empty pages joined with a blank line; empty
// when no page holds text.
TextResult<std::string> pdf_text_for_markdown(const std::filesystem::path& path, const util::CancelFlag& cancel = nullptr);

// The Markdown text of a resolved path, chosen by its extension: pdf, then
// csv/txt/md as they are, then the office formats. A set cancel flag stops
// a legacy file's conversion. With `name` given, the file is read from path
// (an open descriptor's path) and its format chosen by name.
std::expected<std::string, ToolError> read_office_as_markdown(const std::filesystem::path& path,
                                                              const util::CancelFlag& cancel = nullptr,
                                                              const std::filesystem::path& name = {});

}  // namespace pennorak::tools
