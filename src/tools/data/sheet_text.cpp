/*
 * Stateless text helpers that rebuild a text around its edits in one forward pass, number columns
 * in letters and step over quoted formula runs.
 */
#include "tools/data/sheet_text.h"

#include <algorithm>

namespace pennorak::tools::data {

std::string apply_splices(std::string_view text, std::vector<Splice> splices) {
  // Stable, so insertions at one offset come out in the order given.
  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  std::size_t size = text.size();
  for (const auto& s : splices) size += s.text.size();
  std::string out;
  out.reserve(size);
  std::size_t pos = 0;
  for (const auto& s : splices) {
    out.append(text.substr(pos, s.begin - pos));
    out += s.text;
    pos = s.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string column_letters(std::uint32_t col) {
  std::string s;
  std::uint32_t c = col;
  for (;;) {
    s.insert(s.begin(), static_cast<char>('A' + c % 26));
    if (c < 26) break;
    // The minus one is there because no letter stands for zero: 26 gives A, then 0 gives A, so AA.
    c = c / 26 - 1;
  }
  return s;
}

void copy_quoted_run(std::string_view f, std::size_t& i, std::string& out) {
  const char quote = f[i];
  out += f[i++];
  while (i < f.size()) {
    out += f[i];
    if (f[i++] == quote) {
      // An unclosed run is copied to the end of f.
      if (i < f.size() && f[i] == quote) out += f[i++];
      else break;
    }
  }
}

}  // namespace pennorak::tools::data
