#pragma once
// The asset allow-list of the window: folders whose files the page may
// load through pennorak://app/__asset/. Grants are recursive and are never
// taken back. A requested file is judged by its canonical path, so a link
// inside a granted folder that leads out of it is refused.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::shell {

inline constexpr std::string_view kAssetRoutePrefix = "/__asset/";

class AssetScope {
 public:
  // Adds an absolute folder as given and then its canonical form; a
  // relative folder only through its canonical form. Failures are ignored.
  void allow(const std::filesystem::path& folder);
  // The canonical path of `requested` when it is a regular file inside a
  // granted folder.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;
  std::vector<std::filesystem::path> folders() const;

 private:
  mutable std::mutex m_;
  std::vector<std::filesystem::path> folders_;
};

// Decodes %XX escapes; nothing for a bad escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);
// Escapes every byte except unreserved characters and '/'.
std::string percent_encode_path(std::string_view text);

}  // namespace pennorak::shell
