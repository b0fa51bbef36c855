#pragma once
// Validation of an unpacked package folder before it is zipped again: the
// content types first, then every XML part by the rule set its path
// selects. The first part with findings refuses the package with all of
// that part's findings. Only reads.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <functional>

#include "tools/ooxml/validate/finding.h"
#include "tools/ooxml/validate/xml_scan.h"
#include "tools/tool_error.h"

namespace pennorak::tools::ooxml {

// Sees the element events of the XML parts validation reads, in the one
// walk it makes of each, so a caller that wants something of the same
// parts need not read them again.
class PartObserver {
 public:
  virtual ~PartObserver() = default;
  // Whether to see this part's events; `rel` as the findings name it.
  virtual bool wants(std::string_view rel, const std::filesystem::path& path) = 0;
  virtual void on(const ElementEvent& e) = 0;
};

// Parts a caller reads itself, by absolute path (as dir / name): the bytes,
// once they are read, or null to have validation read the file.
using PartTexts = std::function<const std::string*(const std::filesystem::path&)>;

// `original` is accepted for the callers' sake and not read. The observer,
// when given, sees the parts read before validation stops.
std::expected<void, ToolError> validate_package(const std::filesystem::path& dir,
                                                const std::optional<std::filesystem::path>& original = std::nullopt,
                                                PartObserver* observer = nullptr, const PartTexts* texts = nullptr);

// Reads the file and runs the reader over all of it, attributes and
// references included; "{part}: XML parse error: {text}" on the first fault.
std::expected<void, ToolError> check_xml_well_formed(const std::filesystem::path& file, std::string_view part_path);
// The same check on a text already read.
std::optional<std::string> xml_well_formed_error(std::string_view text);

std::string format_findings(std::string_view part_path, const Findings& findings);

}  // namespace pennorak::tools::ooxml
