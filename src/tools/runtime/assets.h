#pragma once
// The texts compiled into the program for the script runtime: the prelude
// ("prelude.js"), the library shims ("shim-<name>.js"), the library bundles
// ("bundle/<name>.js") and the skill documents ("skills/<skill>/<file>").
#include "util/embedded_text.h"

namespace pennorak::tools::runtime {

using util::EmbeddedText;

std::span<const EmbeddedText> script_runtime_texts();

inline std::optional<std::string_view> script_runtime_text(std::string_view name) {
  return util::find_embedded_text(script_runtime_texts(), name);
}

}  // namespace pennorak::tools::runtime
