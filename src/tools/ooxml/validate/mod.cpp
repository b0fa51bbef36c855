#include "tools/ooxml/validate/mod.h"

#include <sys/stat.h>

#include <algorithm>

#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::ooxml {
namespace fs = std::filesystem;

std::optional<std::string> xml_well_formed_error(std::string_view text) {
  util::xml::Reader reader(text);
  while (true) {
    auto ev = reader.next();
    if (!ev) return ev.error().message;
    switch (ev->kind) {
      case util::xml::EventKind::Eof:
        return std::nullopt;
      case util::xml::EventKind::Start:
      case util::xml::EventKind::Empty: {
        util::xml::AttributeIterator it(ev->attrs);
        while (auto attr = it.next()) {
          if (!*attr) return "<" + std::string(ev->name) + ">: " + attr->error();
          if (auto bad = util::xml::check_references((*attr)->value))
            return "<" + std::string(ev->name) + "> attribute " + std::string((*attr)->name) + ": " + *bad;
        }
        break;
      }
      case util::xml::EventKind::Text:
        if (ev->content.find('&') != std::string_view::npos)
          if (auto bad = util::xml::check_references(ev->content)) return *bad;
        break;
      default:
        break;
    }
  }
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

Findings validate_part(const fs::path& dir, std::string_view part_path, std::string_view text) {
  std::string key(part_path);
  std::replace(key.begin(), key.end(), '\\', '/');
  key = util::to_lower_full(key);
  auto concat = [](Findings a, Findings b) {
    a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
    return a;
  };
  if (key.size() >= 5 && key.ends_with(".rels")) {
    Findings out = check_relationships(text);
    if (is_main_part_rels(key)) out = concat(std::move(out), check_internal_targets(dir, key, text));
    return out;
  }
  if (key == "[content_types].xml") return check_content_types(text);
  if (key == "word/document.xml") return concat(check_document_body(text), check_comment_consistency(dir, text));
  if (key == "word/glossarydocument.xml" || key == "word/glossary/document.xml") return check_glossary_document(text);
  if (key == "xl/workbook.xml") return check_workbook(text);
  if (key == "ppt/presentation.xml") return check_presentation(text);
  if (key.starts_with("ppt/slides/") && key.ends_with(".xml")) return check_slide(text);
  if (key.starts_with("xl/worksheets/") && key.ends_with(".xml")) return check_worksheet(text);
  return {};
}

std::expected<void, ToolError> validate_package(const fs::path& dir, const std::optional<fs::path>& /*original*/) {
  const fs::path ct = dir / "[Content_Types].xml";
  struct stat st;
  if (::lstat(ct.c_str(), &st) != 0)
    return std::unexpected(ToolError::execution("[Content_Types].xml: missing required part"));
  auto text = read_utf8_file(ct);
  if (!text) return std::unexpected(ToolError::execution(text.error()));
  if (auto err = xml_well_formed_error(*text))
    return std::unexpected(ToolError::execution("[Content_Types].xml: XML parse error: " + *err));
  Findings findings = validate_part(dir, "[Content_Types].xml", *text);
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
        auto part_text = read_utf8_file(entry.path);
        if (!part_text) {
          failure = ToolError::execution(part_text.error());
          return false;
        }
        if (auto err = xml_well_formed_error(*part_text)) {
          failure = ToolError::execution(entry.rel + ": XML parse error: " + *err);
          return false;
        }
        Findings part_findings = validate_part(dir, entry.rel, *part_text);
        if (!part_findings.empty()) {
          failure = ToolError::execution(format_findings(entry.rel, part_findings));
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
