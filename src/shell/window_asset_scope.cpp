/*
 * Decides which files on disk may be served: folders are registered first, then a requested path
 * is resolved to its canonical form and matched against them. The folder list is shared state,
 * read and changed under one mutex, while the disk is queried before the lock is taken. Two free
 * functions convert between percent-encoded text and raw bytes.
 */
#include "shell/window_asset_scope.h"

#include <algorithm>

namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;

// Without a trailing separator. No lexical clean-up: "a/link/.." is not
// "a" on disk, and requests are matched by their canonical path anyway.
fs::path tidy(fs::path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  // "/" has no relative part, so the loop leaves it whole.
  return p;
}

// Compares whole components, so /a/bc is not inside /a/b, as a string prefix test would claim.
bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AssetScope::allow(const fs::path& folder) {
  std::vector<fs::path> add;
  // A relative folder counts by its canonical form alone; one that cannot be resolved counts only
  // as written, if absolute.
  if (folder.is_absolute()) add.push_back(tidy(folder));
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (!ec) add.push_back(tidy(canonical));
  std::lock_guard<std::mutex> l(m_);
  for (auto& p : add)
    if (std::ranges::find(folders_, p) == folders_.end()) folders_.push_back(std::move(p));
}

std::optional<fs::path> AssetScope::resolve(const fs::path& requested) const {
  if (!requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Links are followed before matching, so a link inside an allowed folder that leads outside it
  // is refused.
  fs::path file = fs::canonical(requested, ec);
  if (ec || !fs::is_regular_file(file, ec) || ec) return std::nullopt;
  std::lock_guard<std::mutex> l(m_);
  for (const auto& folder : folders_)
    if (inside(file, folder)) return file;
  return std::nullopt;
}

std::vector<fs::path> AssetScope::folders() const {
  std::lock_guard<std::mutex> l(m_);
  return folders_;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" gives nullopt, "%41" gives "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::string percent_encode_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned keeps the shift below non-negative for UTF-8 bytes: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace pennorak::shell
