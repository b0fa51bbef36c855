/*
 * Finds an embedded file by binary search, which relies on the table being sorted by path.
 */
#include "shell/assets.h"

#include <algorithm>

namespace pennorak::shell {

const EmbeddedAsset* find_asset(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto all = embedded_assets();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // The search may land on the next greater path, so a missing file needs this equality check.
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace pennorak::shell
