#pragma once
// The texts compiled into the program for the Markdown export: themes
// ("slide/default.css", "common/base.css"), samples ("samples/*.md"), the
// shims and drivers ("scripts/*.js") and the bundles ("bundle/marked.js").
#include "util/embedded_text.h"

namespace pennorak::tools::markdown {

using util::EmbeddedText;

std::span<const EmbeddedText> markdown_texts();

inline std::optional<std::string_view> markdown_text(std::string_view name) {
  return util::find_embedded_text(markdown_texts(), name);
}

}  // namespace pennorak::tools::markdown
