/*
 * Turns session and turn ids into relative folder names under .cache, and tests whether a path
 * text lies there. The builders pass their ids through scratch_key, so equal ids give the same
 * folder each time and no id text reaches the path. The tests judge the text alone and look at
 * nothing on disk.
 */
#include "core/scratch.h"

#include <cstdint>

#include "util/siphash.h"

namespace pennorak::core {
namespace {

// Only leading ./ pairs are dropped: .\.cache\a becomes .cache/a, while a/./b keeps its middle
// dot.
std::string normalise(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::size_t start = 0;
  while (p.compare(start, 2, "./") == 0) start += 2;
  return p.substr(start);
}

// Matches two dots anywhere, so .cache/a..b is refused along with .cache/../b.
bool has_dotdot(std::string_view p) { return p.find("..") != std::string_view::npos; }

}  // namespace

std::string scratch_key(std::span<const std::string_view> parts) {
  util::SipHasher13 h;
  for (auto part : parts) {
    h.write(part);
    // The end mark keeps the borders between parts: {ab, c} and {a, bc} feed different bytes.
    h.write_byte(0xFF);
  }
  auto low = static_cast<std::uint32_t>(h.finish());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, low >>= 4) out[static_cast<std::size_t>(i)] = kHex[low & 0xF];
  return out;
}

std::string skill_run_scratch_dir(std::string_view session_id) {
  return ".cache/skill-run/" + scratch_key({session_id});
}

std::string skill_run_script_path(std::string_view session_id) {
  return skill_run_scratch_dir(session_id) + "/script.js";
}

std::string skill_run_error_path(std::string_view session_id) {
  return skill_run_scratch_dir(session_id) + "/error.json";
}

std::string ooxml_work_dir(std::string_view session_id, std::string_view turn_id, std::string_view source_path) {
  return ".cache/ooxml/" + scratch_key({session_id}) + "/" + scratch_key({session_id, turn_id, source_path});
}

bool is_cache_path(std::string_view path) {
  std::string p = normalise(path);
  if (p == ".cache") return true;
  return p.starts_with(".cache/") && !has_dotdot(p);
}

bool is_attachment_path(std::string_view path) {
  std::string p = normalise(path);
  return p.starts_with(".cache/attachments/") && !has_dotdot(p);
}

}  // namespace pennorak::core
