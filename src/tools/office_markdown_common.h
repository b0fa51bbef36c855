#pragma once
// Pieces the Markdown readers of Word, workbook and slide packages share:
// relationship lists, element names without prefix, and Markdown tables.
#include <string>
#include <string_view>
#include <vector>

#include "tools/ooxml/zip_archive.h"
#include "util/result.h"

namespace pennorak::tools::office_md {

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // resolved to a part name unless external
  bool external = false;
};

// The relationships of a part (none when it has no rels part).
TextResult<std::vector<Relationship>> read_relationships(const ooxml::ZipReader& zip, std::string_view part);
const Relationship* find_relationship(const std::vector<Relationship>& rels, std::string_view id);
// The first relationship whose type ends with "/" + kind.
const Relationship* find_relationship_of_type(const std::vector<Relationship>& rels, std::string_view kind);

// The main part the package's root relationships name, or `fallback`.
std::string main_part(const ooxml::ZipReader& zip, std::string_view fallback);

// A part's text; an absent part is an error naming it.
TextResult<std::string> read_part(const ooxml::ZipReader& zip, std::string_view name);

std::string_view local_name(std::string_view qname);
// Decoded value of the attribute with this qualified name; "" when absent.
std::string attribute(std::string_view attrs, std::string_view name);

// Rows as a Markdown table, the first row as its header; rows are padded to
// the widest. Pipes are escaped and line breaks become <br>.
std::string markdown_table(const std::vector<std::vector<std::string>>& rows);

// Joins blocks with one empty line between them.
std::string join_blocks(const std::vector<std::string>& blocks);

}  // namespace pennorak::tools::office_md
