#pragma once
// Accepting the tracked changes of a Word document into a clean copy, and
// the registry entry of the tool that does it.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/tool_error.h"
#include "tools/tool_spec.h"
#include "util/cancel.h"

namespace pennorak::tools {

ToolSpec docx_accept_changes_spec();

namespace ooxml {

// Moves, property-change records and deleted table rows accepted; needs
// well-formed XML and leaves the text as it was when it is not.
std::string accept_other_revisions(std::string_view document);
// Paragraphs whose mark is deleted joined with the paragraph after them;
// needs well-formed XML and leaves the text as it was when it is not.
std::string join_deleted_paragraph_marks(std::string_view document);
// Every w:del element removed with its content (a self-closing one alone).
std::string remove_deletions(std::string document);
// Every w:ins element replaced by its content (a self-closing one removed).
std::string unwrap_insertions(std::string document);
// All four passes, in that order.
std::string accept_revision_text(std::string_view document);

// Tracked-change elements of a part by qualified name, with their counts.
std::map<std::string, int> tracked_change_elements(std::string_view part);

// Unpacks the input into a fresh temporary folder, accepts the changes of
// the main document part and packs the result over `output`, which is replaced
// only by a complete, validated package. The answer lists, by part, the
// tracked-change elements still in the package (an empty object when none).
std::expected<nlohmann::json, ToolError> accept_tracked_changes(const std::filesystem::path& root,
                                                                const std::filesystem::path& input,
                                                                const std::filesystem::path& output,
                                                                const util::CancelFlag& cancel = nullptr);

}  // namespace ooxml
}  // namespace pennorak::tools
