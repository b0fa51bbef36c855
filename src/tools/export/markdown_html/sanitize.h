#pragma once
// The author's HTML in a converted Markdown body, made inert before the
// page is assembled around it: script elements, event-handler attributes,
// script URLs and a <base> that would move the page's own asset links are
// dropped. The page's own scripts are added afterwards and are not touched.
#include <string>
#include <string_view>

namespace pennorak::tools::markdown {

// Every tag is written back in one plain form (a tag this cannot read as
// the browser does is dropped), comments and declarations are dropped and
// a '<' in text is escaped, so what a browser parses is what was checked.
std::string sanitize_author_html(std::string_view html);

// Style text that cannot close the <style> element it is written into.
std::string inert_style_text(std::string_view css);

}  // namespace pennorak::tools::markdown
