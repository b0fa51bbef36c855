#pragma once
// The built-in Typst texts (modules, scene templates, the syntax guide),
// compiled into the program from assets/typst at build time.
#include <optional>
#include <span>
#include <string_view>

namespace pennorak::tools {

struct TypstAssetFile {
  std::string_view path;  // relative to assets/typst, "/" separators
  std::string_view text;  // UTF-8
};

// Every file, sorted by path. Defined by the generated source.
std::span<const TypstAssetFile> typst_asset_files();

std::optional<std::string_view> typst_asset(std::string_view path);

}  // namespace pennorak::tools
