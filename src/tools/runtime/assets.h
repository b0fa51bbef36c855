#pragma once
// The texts compiled into the program for the script runtime: the prelude
// ("prelude.js"), the library shims ("shim-<name>.js"), the library bundles
// ("bundle/<name>.js") and the skill documents ("skills/<skill>/<file>").
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pennorak::tools::runtime {

struct EmbeddedText {
  std::string_view name;
  std::string_view text;
};

std::span<const EmbeddedText> script_runtime_texts();

inline std::optional<std::string_view> script_runtime_text(std::string_view name) {
  for (const auto& t : script_runtime_texts())
    if (t.name == name) return t.text;
  return std::nullopt;
}

}  // namespace pennorak::tools::runtime
