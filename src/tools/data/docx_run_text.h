#pragma once
// What the empty elements of a Word run read as in plain text, one rule
// for every reader of a document's text.
#include <optional>
#include <string_view>

namespace pennorak::tools::data {

// The text a run element with this qualified name stands for: a tab, a
// line for any break (a page or column break too, so that the words on
// either side stay apart), U+2011 for a non-breaking hyphen and nothing
// for a soft hyphen; none for an element that is not run text.
std::optional<std::string_view> run_element_text(std::string_view name);

}  // namespace pennorak::tools::data
