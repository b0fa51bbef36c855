#pragma once
// The texts compiled into the program for the Markdown export: themes
// ("slide/default.css", "common/base.css"), samples ("samples/*.md"), the
// shims and drivers ("scripts/*.js") and the bundles ("bundle/marked.js").
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tools/runtime/assets.h"

namespace pennorak::tools::markdown {

using runtime::EmbeddedText;

std::span<const EmbeddedText> markdown_texts();

inline std::optional<std::string_view> markdown_text(std::string_view name) {
  for (const auto& t : markdown_texts())
    if (t.name == name) return t.text;
  return std::nullopt;
}

}  // namespace pennorak::tools::markdown
