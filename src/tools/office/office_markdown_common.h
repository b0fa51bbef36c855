#pragma once
// Pieces the Markdown readers of Word, workbook and slide packages share:
// relationship lists, element names resolved by namespace, and Markdown
// tables.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/ooxml/zip_archive.h"
#include "util/result.h"
#include "util/xml.h"

namespace pennorak::tools::office_md {

// The most Markdown a document reads as: a reader stops building its
// answer here, whatever the size of what it read, so a small file padded
// to expand (a huge comment, links repeating a long target) costs a fixed
// amount of memory. Ordinary documents of thousands of pages stay far below.
inline constexpr std::uint64_t kMarkdownCeiling = 64ull << 20;

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // resolved to a part name unless external
  bool external = false;
};

// The relationships of a part (none when it has no rels part).
TextResult<std::vector<Relationship>> read_relationships(const ooxml::ZipReader& zip, std::string_view part);
const Relationship* find_relationship(const std::vector<Relationship>& rels, std::string_view id);
// The same look-up for a part that names its relationships many times (a
// link each): built once, then each id costs one probe. The list must
// outlive the index.
class RelationshipIndex {
 public:
  RelationshipIndex() = default;
  explicit RelationshipIndex(const std::vector<Relationship>& rels);
  const Relationship* find(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, const Relationship*> by_id_;
};
// The first relationship whose type ends with "/" + kind.
const Relationship* find_relationship_of_type(const std::vector<Relationship>& rels, std::string_view kind);

// A part's text; an absent part is an error naming it.
TextResult<std::string> read_part(const ooxml::ZipReader& zip, std::string_view name);

// The name after its prefix, or after the "{uri}" NsReader gives.
std::string_view local_name(std::string_view qname);

// The pull reader with names resolved through the xmlns declarations in
// scope, so a part reads the same whatever prefixes its writer chose. A
// name in a package namespace the readers know gets that namespace's usual
// prefix ("w:t" for ns0:t when ns0 is bound to WordprocessingML, Strict
// namespaces included); one in another namespace reads "{uri}local"; an
// undeclared prefix stays as written. Events are util::xml::Reader's with
// `name` so resolved; it and attribute() hold until the next call.
class NsReader {
 public:
  explicit NsReader(std::string_view text, util::xml::Options options = {});

  std::expected<util::xml::Event, util::xml::Error> next();

  // Decoded value of the current start tag's attribute whose resolved name
  // is `name` ("w:val"; an unprefixed attribute has no namespace, "type");
  // "" when absent.
  std::string attribute(std::string_view name) const;

 private:
  std::string resolve(std::string_view qname, bool element) const;
  void pop_scope();

  util::xml::Reader reader_;
  // Prefix ("" for the default namespace) -> what it stands for, innermost
  // last: the usual prefix, "{uri}", or "" when undeclared again.
  std::map<std::string, std::vector<std::string>, std::less<>> bindings_;
  std::vector<std::string> declared_;  // prefixes in the order bound
  std::vector<std::size_t> scopes_;    // declared_ size before each open element
  std::vector<std::string> open_;      // resolved names of the open elements
  std::string name_;
  std::string_view attrs_;
  bool pop_pending_ = false;  // the last event was an empty element
};

// Rows as a Markdown table, the first row as its header; rows are padded to
// the widest. Pipes are escaped and line breaks become <br>.
// With pad_rows false a row after the first ends at its last cell, as
// a reader of the table fills the rest of a shorter row with empty cells.
std::string markdown_table(const std::vector<std::vector<std::string>>& rows, bool pad_rows = true);

// Runs of white space as one space, without leading or trailing ones.
std::string single_line(std::string_view text);

// Joins blocks with one empty line between them.
std::string join_blocks(const std::vector<std::string>& blocks);

}  // namespace pennorak::tools::office_md
