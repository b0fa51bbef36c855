#include "tools/ooxml/validate/mod.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "tools/ooxml/main_part.h"
#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "util/charset.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::ooxml {
namespace fs = std::filesystem;

std::optional<std::string> xml_well_formed_error(std::string_view text) {
  return walk_xml_strict(text, [](const ElementEvent&) {});
}

std::optional<ValidationFinding> root_fault(std::string_view text, std::string_view root, std::string_view rule,
                                            std::string_view spec) {
  auto found = read_root_element(text);
  if (!found) return ValidationFinding{std::nullopt, "parse error: " + found.error().message, std::nullopt, rule, spec};
  if (found->local_name != root)
    return ValidationFinding{std::nullopt, "root must be " + std::string(root) + ", got " + found->local_name,
                             std::nullopt, rule, spec};
  return std::nullopt;
}

Findings run_rules(std::string_view text, PartRules& rules) {
  auto err = walk_xml(text, [&](const ElementEvent& e) { rules.on(e); });
  return rules.finish(err.has_value());
}

std::expected<void, ToolError> check_xml_well_formed(const fs::path& file, std::string_view part_path) {
  auto text = read_utf8_file(file);
  if (!text) return std::unexpected(ToolError::execution(text.error()));
  if (auto err = xml_well_formed_error(*text))
    return std::unexpected(ToolError::execution(std::string(part_path) + ": XML parse error: " + *err));
  return {};
}

std::string format_findings(std::string_view part_path, const Findings& findings) {
  std::string out;
  for (const auto& f : findings) {
    if (!out.empty()) out += "; ";
    out += f.part ? *f.part : std::string(part_path);
    if (f.line) out += ":" + std::to_string(*f.line);
    out += " [" + std::string(f.rule) + " " + std::string(f.spec) + "] " + f.message;
  }
  return out;
}

namespace {

// The rule sets a part's path selects: those that read the part's element
// walk (the large parts: the document, slides, worksheets), or one that
// reads the whole text (the small package and workbook parts).
struct SelectedRules {
  std::vector<std::unique_ptr<PartRules>> walkers;
  std::function<Findings()> whole;
};

std::string part_key(std::string_view part_path) {
  std::string key(part_path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return util::to_lower_full(key);
}

// The package's main part, which its relationships name whatever it is
// called, and the key its rules are chosen by: the usual name of a main
// part of its kind (by its folder, else by its root element).
struct MainPart {
  std::string name;  // as the relationships name it; "" when they name none
  std::string key, rels_key;
};

MainPart find_main_part(const fs::path& dir) {
  MainPart main;
  // A package that names no main part of its own is refused after
  // validation, by the pack's check.
  main.name = locate_main_part(dir, "").value_or("");
  if (main.name.empty()) return main;
  main.key = part_key(main.name);
  main.rels_key = part_key(relationships_part(main.name));
  return main;
}

std::string_view main_kind_key(std::string_view key, std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"word/", "word/document.xml"}, {"xl/", "xl/workbook.xml"}, {"ppt/", "ppt/presentation.xml"}};
  for (const auto& [folder, usual] : kKinds)
    if (key.starts_with(folder)) return usual;
  auto root = read_root_element(text);
  if (!root) return {};
  if (root->local_name == "document") return kKinds[0].second;
  if (root->local_name == "workbook") return kKinds[1].second;
  if (root->local_name == "presentation") return kKinds[2].second;
  return {};
}

SelectedRules select_rules(const fs::path& dir, const MainPart& main, std::string_view part_path,
                           std::string_view text) {
  std::string key = part_key(part_path);
  // The main part gets the rules of its kind; a part with a main part's
  // usual name that the relationships do not name gets none of them.
  static constexpr std::string_view kMainNames[] = {"word/document.xml", "xl/workbook.xml", "ppt/presentation.xml"};
  if (!main.name.empty()) {
    if (key == main.key) key = main_kind_key(key, text);
    else if (std::find(std::begin(kMainNames), std::end(kMainNames), key) != std::end(kMainNames)) key.clear();
  }
  const bool main_rels = main.name.empty() ? is_main_part_rels(key) : key == main.rels_key;
  SelectedRules out;
  if (key.size() >= 5 && key.ends_with(".rels")) {
    out.whole = [&dir, key, text, main_rels] {
      Findings found = check_relationships(text);
      if (main_rels) {
        Findings targets = check_internal_targets(dir, key, text);
        found.insert(found.end(), std::make_move_iterator(targets.begin()), std::make_move_iterator(targets.end()));
      }
      return found;
    };
  } else if (key == "[content_types].xml") {
    out.whole = [text] { return check_content_types(text); };
  } else if (key == "word/document.xml") {
    out.walkers.push_back(document_body_rules(text));
    out.walkers.push_back(comment_consistency_rules(dir, main.name.empty() ? key : main.name));
  } else if (key == "word/glossarydocument.xml" || key == "word/glossary/document.xml") {
    out.whole = [text] { return check_glossary_document(text); };
  } else if (key == "xl/workbook.xml") {
    out.whole = [text] { return check_workbook(text); };
  } else if (key == "ppt/presentation.xml") {
    out.whole = [text] { return check_presentation(text); };
  } else if (key.starts_with("ppt/slides/") && key.ends_with(".xml")) {
    out.walkers.push_back(slide_rules(text));
  } else if (key.starts_with("xl/worksheets/") && key.ends_with(".xml")) {
    out.walkers.push_back(worksheet_rules(text));
  }
  return out;
}

Findings finish_rules(SelectedRules& rules, bool walk_failed) {
  Findings out = rules.whole ? rules.whole() : Findings{};
  for (auto& r : rules.walkers) {
    Findings found = r->finish(walk_failed);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

// One strict walk checks the part and feeds its rules and the observer;
// the answer is the parse fault's text or the findings.
std::expected<Findings, std::string> check_part(const fs::path& dir, const MainPart& main, const WalkEntry& entry,
                                                std::string_view text, PartObserver* observer) {
  SelectedRules rules = select_rules(dir, main, entry.rel, text);
  bool watched = observer && observer->wants(entry.rel, entry.path);
  auto fault = walk_xml_strict(text, [&](const ElementEvent& e) {
    for (auto& r : rules.walkers) r->on(e);
    if (watched) observer->on(e);
  });
  if (fault) return std::unexpected(std::move(*fault));
  return finish_rules(rules, false);
}

}  // namespace

namespace {

// A part's text: the caller's bytes when it read them, else the file's; the
// errors are read_utf8_file's.
class PartText {
 public:
  std::expected<std::string_view, std::string> read(const fs::path& path, const PartTexts* texts) {
    if (const std::string* bytes = texts && *texts ? (*texts)(path) : nullptr) {
      // Read as a part file is read; UTF-8, the usual form, is used in place.
      if (util::part_form(*bytes).encoding == util::PartForm::Encoding::Utf8) {
        if (!util::is_valid_utf8(*bytes)) return std::unexpected(std::string(util::kNotUtf8Text));
        return std::string_view(*bytes);
      }
      auto decoded = util::part_as_utf8(*bytes);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      owned_ = std::move(*decoded);
      return std::string_view(owned_);
    }
    auto read = read_utf8_file(path);
    if (!read) return std::unexpected(std::move(read.error()));
    owned_ = std::move(*read);
    return std::string_view(owned_);
  }

 private:
  std::string owned_;
};

}  // namespace

std::expected<void, ToolError> validate_package(const fs::path& dir, const std::optional<fs::path>& /*original*/,
                                                PartObserver* observer, const PartTexts* texts) {
  const fs::path ct = dir / "[Content_Types].xml";
  struct stat st;
  if (::lstat(ct.c_str(), &st) != 0)
    return std::unexpected(ToolError::execution("[Content_Types].xml: missing required part"));
  PartText ct_text;
  auto text = ct_text.read(ct, texts);
  if (!text) return std::unexpected(ToolError::execution(text.error()));
  const MainPart main = find_main_part(dir);
  auto checked = check_part(dir, main, WalkEntry{ct, "[Content_Types].xml", true}, *text, observer);
  if (!checked) return std::unexpected(ToolError::execution("[Content_Types].xml: XML parse error: " + checked.error()));
  Findings findings = std::move(*checked);
  auto index = parse_content_types(*text);
  if (!index) return std::unexpected(ToolError::execution(index.error().message));
  Findings registration = check_parts_registered(dir, *index);
  findings.insert(findings.end(), registration.begin(), registration.end());
  if (!findings.empty()) return std::unexpected(ToolError::execution(format_findings("[Content_Types].xml", findings)));

  std::optional<ToolError> failure;
  auto walked = walk_package(
      dir,
      [&](const WalkEntry& entry) {
        if (!entry.regular_file) return true;
        std::string name = entry.path.filename().string();
        if (!(name.ends_with(".xml") || name.ends_with(".rels")) || name == "[Content_Types].xml") return true;
        PartText holder;
        auto part_text = holder.read(entry.path, texts);
        if (!part_text) {
          failure = ToolError::execution(part_text.error());
          return false;
        }
        auto part_findings = check_part(dir, main, entry, *part_text, observer);
        if (!part_findings) {
          failure = ToolError::execution(entry.rel + ": XML parse error: " + part_findings.error());
          return false;
        }
        if (!part_findings->empty()) {
          failure = ToolError::execution(format_findings(entry.rel, *part_findings));
          return false;
        }
        return true;
      },
      [](const std::string&) { return false; });
  if (failure) return std::unexpected(std::move(*failure));
  if (!walked) return std::unexpected(ToolError::execution(walked.error()));
  return {};
}

}  // namespace pennorak::tools::ooxml
