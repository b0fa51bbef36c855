#pragma once
// The built-in Typst texts (modules, scene templates, the syntax guide),
// compiled into the program from assets/typst at build time.
#include "util/embedded_text.h"

namespace pennorak::tools {

// Every file, named by its path relative to assets/typst and sorted by it.
// Defined by the generated source.
std::span<const util::EmbeddedText> typst_asset_files();

std::optional<std::string_view> typst_asset(std::string_view path);

}  // namespace pennorak::tools
