#pragma once
// Small pieces of a sheet's text shared by the cell editor and the
// structured-reference renamer: splices into a part, column letters and
// the quoted runs of a formula.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::tools::data {

// Bytes [begin, end) of a part's text replaced by text.
struct Splice {
  std::size_t begin, end;
  std::string text;
  bool row = false;  // the text is a row element
};

// The text with the splices (not overlapping, in any order) applied.
std::string apply_splices(std::string_view text, std::vector<Splice> splices);

// A 0-based column as the letters a reference names it by (0: A).
std::string column_letters(std::uint32_t col);

// The quoted run of formula f starting at f[i] ("text" or 'sheet name', a
// doubled quote standing for itself) appended to out; i moves past it.
void copy_quoted_run(std::string_view f, std::size_t& i, std::string& out);

}  // namespace pennorak::tools::data
