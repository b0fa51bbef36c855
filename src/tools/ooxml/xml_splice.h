#pragma once
// Text splices on package parts: a new first child for a part's root, the
// root's prefix, and the content-type and relationship entries of the
// Word comment parts. Every byte outside the splice stays as it was.
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace pennorak::tools::ooxml {

// & < > " ' as entity references; everything else unchanged.
std::string xml_escape(std::string_view text);

// The element placed right after the root's start tag. The root's closing
// tag is rewritten from its name and what followed it is dropped.
TextResult<std::string> insert_first_child(std::string_view xml, std::string_view element);

// "w:" for a root named w:comments, "" for one without a prefix.
TextResult<std::string> root_element_prefix(std::string_view xml);

// Registers comments.xml, commentsExtended.xml or people.xml, lying in
// the package folder part_folder beside the document, in the content types
// (left empty when empty) and the document relationships, each only when
// not yet there.
TextResult<std::pair<std::string, std::string>> register_comment_parts(std::string content_types, std::string rels,
                                                                        std::string_view part_name,
                                                                        std::string_view part_folder);

}  // namespace pennorak::tools::ooxml
