#pragma once
// The built page's files, compiled into the program.
#include <span>
#include <string_view>

namespace pennorak::shell {

struct EmbeddedAsset {
  std::string_view path;  // relative to the page's root: "index.html", "assets/index-abc.js"
  std::string_view mime;
  std::span<const unsigned char> data;
  // The same bytes compressed at build time; empty when not worth it.
  std::span<const unsigned char> brotli;
  std::span<const unsigned char> gzip;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The file at path (one leading "/" is ignored); nullptr when there is none.
const EmbeddedAsset* find_asset(std::string_view path);

}  // namespace pennorak::shell
