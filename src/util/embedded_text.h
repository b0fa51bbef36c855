#pragma once
// A text compiled into the program at build time (cmake/embed_texts.cmake
// writes the tables), looked up by its name.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pennorak::util {

struct EmbeddedText {
  std::string_view name;  // "/" separators
  std::string_view text;
};

inline std::optional<std::string_view> find_embedded_text(std::span<const EmbeddedText> texts,
                                                          std::string_view name) {
  for (const auto& t : texts)
    if (t.name == name) return t.text;
  return std::nullopt;
}

}  // namespace pennorak::util
