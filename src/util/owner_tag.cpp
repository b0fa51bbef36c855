/*
 * Builds a tag from a process's id and start time, and parses such tags back out of names to test
 * whether the owner still runs. The start time is read from /proc. Parsed tags hold views into the
 * caller's text, which must outlive them. A tag from parse_temp_name can go straight to
 * owner_is_gone.
 */
#include "util/owner_tag.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "util/unicode.h"

namespace pennorak::util {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view proc_stat_field(std::string_view line, int n) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos || n < 3) return {};
  std::string_view rest = line.substr(close + 1);
  // The first field after the name is number 3, so "7 (a) b) S 1" with n = 4 gives "1".
  for (int i = 3;; ++i) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return {};
    rest.remove_prefix(begin);
    // The last field may have no separator after it; npos is then cut to the remaining length.
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    if (i == n) return rest.substr(0, end);
    rest.remove_prefix(end);
  }
}

std::string process_start_time(std::string_view pid) {
  // Only digits may enter the path, so "self" or "../1" yields empty.
  if (!all_digits(pid)) return {};
  std::ifstream in("/proc/" + std::string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(proc_stat_field(line, 22));
}

std::string owner_tag() {
  std::string pid = std::to_string(::getpid());
  return pid + "-" + process_start_time(pid) + "-";
}

std::optional<OwnerTag> parse_owner_tag(std::string_view text) {
  auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  OwnerTag tag{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
  // Empty digits are refused too, so a parsed start never equals the empty time owner_is_gone gets
  // for a missing process.
  if (!all_digits(tag.pid) || !all_digits(tag.start)) return std::nullopt;
  return tag;
}

std::optional<OwnerTag> parse_temp_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  auto tag = parse_owner_tag(name.substr(prefix.size()));
  if (!tag || tag->rest.size() < 16) return std::nullopt;
  for (char c : tag->rest.substr(0, 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  tag->rest.remove_prefix(16);
  return tag;
}

bool is_plain_suffix(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != '.') return false;
  for (char c : s.substr(1))
    if (!is_ascii_alnum(c)) return false;
  return true;
}

bool owner_is_gone(const OwnerTag& tag) { return process_start_time(tag.pid) != tag.start; }

}  // namespace pennorak::util
