#pragma once
// Writing several parts of an unpacked package as one step: every planned
// write carries the file's earlier content, so a failure puts every file
// the step touched back as it was.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/charset.h"
#include "util/result.h"

namespace pennorak::tools::ooxml {

// Texts in UTF-8, written in the form the part had (UTF-16 stays UTF-16).
struct PendingWrite {
  std::filesystem::path path;
  std::string content;
  std::optional<std::string> previous;  // nothing: the file did not exist
  util::PartForm form{};
};

// A part's text, read as every reader of parts reads it, and its form.
using PartRead = util::DecodedPart;

// The file's text and true, or the template and false when it is missing.
TextResult<std::pair<PartRead, bool>> read_or_template(const std::filesystem::path& path, std::string_view templ);
// Nothing when the file is missing.
TextResult<std::optional<PartRead>> read_if_exists(const std::filesystem::path& path);
// Creates the missing folders above the file, each made beneath the package
// folder root without following a link, then replaces the file's content; a
// folder or part that leads out of root is refused.
TextResult<void> write_creating_dirs(const std::filesystem::path& root, const std::filesystem::path& path,
                                     std::string_view content);

// Writes in order, beneath root. When a write fails, that file and every one
// written before it get their earlier content back (or are removed when
// they did not exist); failures while undoing are passed over.
TextResult<void> write_with_rollback(const std::filesystem::path& root, const std::vector<PendingWrite>& writes);

}  // namespace pennorak::tools::ooxml
