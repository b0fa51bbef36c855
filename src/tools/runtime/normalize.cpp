/*
 * Rewrites script text line by line so that known library imports refer to globals, then makes
 * sure a main function surrounds or is defined by the result. normalize_script drives the work: it
 * tries rewrite_import, then rewrite_require, and copies a line unchanged when both decline. Both
 * helpers look modules up in kGlobals and share one convention: nullopt means not mine, an empty
 * string means drop the line. Trailing main calls are cut only after all lines are rewritten, and
 * the search for main comes last.
 */
#include "tools/runtime/normalize.h"

#include <optional>

#include "util/unicode.h"

namespace pennorak::tools::runtime {
namespace {

struct LibraryGlobal {
  // Kept in lower case, because strip_module lowers the script's spelling before the comparison.
  std::string_view module;
  // Pasted as the right-hand side of a declaration, so it may be an expression and not just a
  // name.
  std::string_view global;
  // A binding with exactly this name needs no declaration, since the global already carries it;
  // the line is then dropped.
  std::string_view first_part;
  // False limits the entry to require: an import of fs or path finds no match and stays in the
  // text.
  bool import_form;
};

constexpr LibraryGlobal kGlobals[] = {
    {"docx", "docx", "docx", true},
    {"pdflib", "PDFLib", "PDFLib", true},
    {"pdf-lib", "PDFLib", "PDFLib", true},
    {"exceljs", "ExcelJS", "ExcelJS", true},
    {"pptxgenjs", "PptxGenJS.default ?? PptxGenJS", "PptxGenJS", true},
    {"fs", "fs", "fs", false},
    {"path", "path", "path", false},
};

std::string strip_module(std::string_view m) {
  m = util::trim_ws(m);
  while (!m.empty() && m.front() == '"') m.remove_prefix(1);
  while (!m.empty() && m.back() == '"') m.remove_suffix(1);
  while (!m.empty() && m.front() == '\'') m.remove_prefix(1);
  while (!m.empty() && m.back() == '\'') m.remove_suffix(1);
  return util::to_lower_full(m);
}

// The result points into the static table, so callers may keep it without owning it.
const LibraryGlobal* find_global(std::string_view module, bool import_form) {
  for (const auto& g : kGlobals)
    if (g.module == module && (!import_form || g.import_form)) return &g;
  return nullptr;
}

std::optional<std::string> rewrite_import(std::string_view s) {
  std::string_view rest = util::trim_ws(s.substr(7));
  // The last " from " is taken, so the module is what follows it even if the words occur earlier
  // in the clause.
  auto at = rest.rfind(" from ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view spec = util::trim_ws(rest.substr(0, at));
  const LibraryGlobal* g = find_global(strip_module(rest.substr(at + 6)), true);
  if (!g) return std::nullopt;
  std::string G(g->global);
  // Braces carry over as destructuring: import { Document } from "docx" becomes const { Document }
  // = docx;
  if (spec.starts_with("{")) return "const " + std::string(spec) + " = " + G + ";";
  if (spec.starts_with("* as ")) {
    std::string_view alias = util::trim_ws(spec.substr(5));
    if (alias.empty()) return std::string();
    return "const " + std::string(alias) + " = " + G + ";";
  }
  // import ExcelJS from "exceljs" vanishes, while import X from "exceljs" becomes const X =
  // ExcelJS;
  if (spec == g->first_part) return std::string();
  return "const " + std::string(spec) + " = " + G + ";";
}

std::optional<std::string> rewrite_require(std::string_view s) {
  std::string_view keyword;
  if (s.starts_with("const "))
    keyword = "const";
  else if (s.starts_with("let "))
    keyword = "let";
  else if (s.starts_with("var "))
    keyword = "var";
  else
    return std::nullopt;
  std::string_view rest = s.substr(keyword.size() + 1);
  auto eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = util::trim_ws(rest.substr(0, eq));
  std::string_view value = util::trim_ws(rest.substr(eq + 1));
  // Nine is the length of require( plus the closing parenthesis, so the size - 9 below cannot
  // wrap. For require("fs"), 13 characters, it leaves the 4 of "fs" with its quotes.
  if (value.size() < 9 || !value.starts_with("require(") || !value.ends_with(")")) return std::nullopt;
  const LibraryGlobal* g = find_global(strip_module(value.substr(8, value.size() - 9)), false);
  if (!g) return std::nullopt;
  if (name == g->first_part) return std::string();
  return std::string(keyword) + " " + std::string(name) + " = " + std::string(g->global) + ";";
}

}  // namespace

// The lines are views into text, which must outlive them and stay unmodified while they are in
// use.
std::vector<std::string_view> split_script_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string normalize_script(std::string_view script) {
  std::string out;
  auto lines = split_script_lines(script);
  for (auto line : lines) {
    std::string_view t = util::trim_ws(line);
    std::string_view s = t;
    // The semicolon goes only from the copy used for matching; a line that is not rewritten is
    // appended from line, with its indentation and semicolon intact.
    if (s.ends_with(";")) s = util::trim_ws(s.substr(0, s.size() - 1));
    std::optional<std::string> rewritten;
    if (s.starts_with("import ")) rewritten = rewrite_import(s);
    if (!rewritten) rewritten = rewrite_require(s);
    if (rewritten) {
      if (!rewritten->empty()) out += *rewritten + "\n";
      continue;
    }
    out += line;
    out += '\n';
  }

  // The loop below compares the very end of the text, so trailing whitespace has to go first and
  // again after every cut.
  out.resize(util::trim_end_ws(out).size());
  while (out.size() >= 7 && out.ends_with("main();")) {
    out.resize(out.size() - (out.ends_with("await main();") ? 13 : 7));
    out.resize(util::trim_end_ws(out).size());
  }

  bool defines_main = false;
  for (auto line : split_script_lines(out)) {
    std::string_view t = util::trim_ws(line);
    if (t.starts_with("async function main") || t.starts_with("function main") ||
        line.find("function main(") != std::string_view::npos) {
      defines_main = true;
      break;
    }
  }
  if (defines_main) return out;
  return "async function main() {\n" + out + "\n}";
}

}  // namespace pennorak::tools::runtime
