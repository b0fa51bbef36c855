#pragma once
// The rule sets of package validation. Each takes a part's text (and the
// package folder where it reads other parts) and returns its findings in
// order; none fails by itself.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tools/ooxml/validate/finding.h"
#include "tools/ooxml/validate/xml_scan.h"
#include "util/xml.h"

namespace pennorak::tools::ooxml {

// A rule set that reads a part as the events of one element walk, so a
// large part is walked once for its well-formedness and all its rules.
// `finish` gives the findings; walk_failed says the walk ended at a
// reader error.
class PartRules {
 public:
  virtual ~PartRules() = default;
  virtual void on(const ElementEvent& e) = 0;
  virtual Findings finish(bool walk_failed) = 0;
};

// Walks the text once for the rule set and returns its findings.
Findings run_rules(std::string_view text, PartRules& rules);

// The finding of a part whose first element is not `root` (by its name
// after the first colon) or does not read; nothing when it is.
std::optional<ValidationFinding> root_fault(std::string_view text, std::string_view root, std::string_view rule,
                                            std::string_view spec);

// Content types (opc.ct.*).
struct ContentTypeIndex {
  std::unordered_set<std::string> overrides;  // normalised part names
  std::unordered_set<std::string> defaults;   // lower-cased extensions
};
std::string normalize_part_name(std::string_view name);
Findings check_content_types(std::string_view text);
std::expected<ContentTypeIndex, util::xml::Error> parse_content_types(std::string_view text);
Findings check_parts_registered(const std::filesystem::path& dir, const ContentTypeIndex& index);

// Relationships (opc.rels.*, pkg.rels.01).
Findings check_relationships(std::string_view text);
bool is_main_part_rels(std::string_view part_path);
Findings check_internal_targets(const std::filesystem::path& dir, std::string_view rels_path, std::string_view text);
std::string resolve_rel_target(std::string_view source_path, std::string_view target);
bool package_part_exists(const std::filesystem::path& dir, std::string_view name);

// Asks package_part_exists of one unpacked folder many times: the folder is
// walked once, at the first name not found as written, rather than again
// for each such name.
class PackageParts {
 public:
  explicit PackageParts(std::filesystem::path dir) : dir_(std::move(dir)) {}
  bool exists(std::string_view name);

 private:
  std::filesystem::path dir_;
  std::optional<std::unordered_set<std::string>> lower_names_;  // the files, slashes and case folded
};

// WordprocessingML (wml.*).
Findings check_document_body(std::string_view text);
std::unique_ptr<PartRules> document_body_rules(std::string_view text);
Findings check_glossary_document(std::string_view text);
bool is_block_level_element(std::string_view name);
Findings check_comment_consistency(const std::filesystem::path& dir, std::string_view document_text);
// The comment parts beside the document part `main`, against its references.
std::unique_ptr<PartRules> comment_consistency_rules(const std::filesystem::path& dir, std::string main);

// PresentationML (pml.*).
Findings check_slide(std::string_view text);
std::unique_ptr<PartRules> slide_rules(std::string_view text);
Findings check_presentation(std::string_view text);

// SpreadsheetML (sml.*).
Findings check_workbook(std::string_view text);
Findings check_worksheet(std::string_view text);
std::unique_ptr<PartRules> worksheet_rules(std::string_view text);

}  // namespace pennorak::tools::ooxml
