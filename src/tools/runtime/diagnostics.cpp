/*
 * Turns the text of a failed script run into a JSON report or a message with a hint. The script
 * report lowercases the message, picks an error kind by substring, reads line and column numbers
 * out of it, then quotes the source line and lists the quote characters in it. Host failures take
 * a shorter path that looks for no position. The functions keep no state, and the order of the
 * substring tests decides which kind or hint wins when several match.
 */
#include "tools/runtime/diagnostics.h"

#include <charconv>

#include <fmt/format.h>

#include "tools/runtime/normalize.h"
#include "util/unicode.h"

namespace pennorak::tools::runtime {
namespace {

// Covers the two ASCII quotes and the four curly ones, which look alike in many fonts; any other
// character gives nothing and is left out of the diagnostics.
std::optional<std::string_view> name_quote_character(char32_t c) {
  switch (c) {
    case 0x22: return "QUOTATION MARK";
    case 0x27: return "APOSTROPHE";
    case 0x2018: return "LEFT SINGLE QUOTATION MARK";
    case 0x2019: return "RIGHT SINGLE QUOTATION MARK";
    case 0x201C: return "LEFT DOUBLE QUOTATION MARK";
    case 0x201D: return "RIGHT DOUBLE QUOTATION MARK";
    default: return std::nullopt;
  }
}

// One UTF-8 character at i: its code point and length (bad bytes count as one).
char32_t next_char(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  // The leading bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4. Anything
  // else counts as 1 here.
  std::size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A stray byte or a sequence cut off by the end of the text keeps `len` at 1, so the caller's
  // loop still moves forward.
  if (n == 1 || i + n > s.size()) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte. For E2 80 9C, n is 3, the mask is 0x0F and c
  // starts as 2; the two following bytes make it 0x80 and then 0x201C.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

bool contains(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

}  // namespace

std::optional<std::uint64_t> find_error_position(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + marker.size(), end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == start) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data() + start, text.data() + end, v);
  // A number too large for 64 bits is treated as no position.
  if (ec != std::errc()) return std::nullopt;
  return v;
}

nlohmann::json quote_character_diagnostics(std::string_view line) {
  nlohmann::json out = nlohmann::json::array();
  // Columns start at 1 and count code points, not bytes: in x=“a” the quotes are at columns 3 and
  // 5, though their byte offsets are 2 and 6.
  std::size_t column = 1;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t len = 1;
    char32_t c = next_char(line, i, len);
    if (auto name = name_quote_character(c)) {
      nlohmann::json d = {{"char", std::string(line.substr(i, len))},
                          {"code_point", fmt::format("U+{:04X}", static_cast<std::uint32_t>(c))},
                          {"column", column},
                          {"name", std::string(*name)}};
      if (c == 0x22) d["note"] = "ASCII double quote may terminate a JavaScript string delimited with \".";
      out.push_back(std::move(d));
    }
    i += len;
    ++column;
  }
  return out;
}

nlohmann::json report_script_error(std::string_view script, std::string_view message,
                                   std::optional<std::string_view> script_path, std::uint64_t timeout_secs) {
  // The lowered copy serves matching only; `detail` keeps the message as it came.
  std::string m = util::to_lower_full(message);
  auto line = find_error_position(m, "line ");
  std::optional<std::uint64_t> column;
  // A column is looked for only once a line was found. "col " does not match inside "column 7",
  // hence the second marker.
  if (line) {
    column = find_error_position(m, "col ");
    if (!column) column = find_error_position(m, "column ");
  }
  // The first match wins, so a timeout message that also contains "unexpected" is still reported
  // as a timeout. A message matching none counts as a runtime error.
  std::string kind = contains(m, "script timeout")          ? "script timeout"
                     : contains(m, "loop iteration limit") ? "loop iteration limit exceeded"
                     : contains(m, "syntax") || contains(m, "unexpected") ? "JavaScript parse error"
                                                                         : "JavaScript runtime error";
  nlohmann::json r = {{"error", kind}, {"detail", std::string(message)}};
  // Lines are 1-based, so 0 is dropped. A line past the end of the script is still reported, but
  // without source or quote diagnostics.
  if (line && *line >= 1) {
    r["line"] = *line;
    auto lines = split_script_lines(script);
    if (*line <= lines.size()) {
      std::string source(lines[*line - 1]);
      auto quotes = quote_character_diagnostics(source);
      if (!quotes.empty()) r["quote_diagnostics"] = std::move(quotes);
      r["source"] = std::move(source);
    }
  }
  if (column && *column >= 1) r["column"] = *column;
  if (script_path) {
    std::string p(*script_path);
    r["script_path"] = p;
    r["hint"] = fmt::format(
        "Use fs_patch on {} for local fixes (not fs_write), then rerun with skill_run {{\"path\":\"{}\"}}. For API "
        "questions see skill_read {{\"skill\":\"runtime\"}}.",
        p, p);
  }
  // Runs after the script_path hint because it replaces it: advice on patching the file would
  // mislead for a script that was merely slow.
  if (kind == "script timeout")
    r["hint"] = fmt::format(
        "脚本在 {}s 内未完成（上限 120s）。本运行时是解释器，对多 MB 二进制逐字节处理极慢；这通常不是代码 bug。请：1) 用 "
        "pnk_image_info(path) 取尺寸而非解析文件头；2) 大图先 pnk_image_resize(path, {{maxEdge: 1600}}) 再 addImage；3) "
        "减少单次脚本处理的文件数。加大 timeout_secs 通常无效。",
        timeout_secs);
  return r;
}

// Keeps the "error" and "detail" keys of the script report, so a reader can handle both alike.
// Without a path the hint names just the tool to rerun.
nlohmann::json report_host_failure(std::string_view message, std::optional<std::string_view> script_path) {
  nlohmann::json r = {{"error", "JavaScript runtime error"}, {"detail", std::string(message)}};
  std::string rerun = "skill_run";
  if (script_path) {
    r["script_path"] = std::string(*script_path);
    rerun = fmt::format("skill_run {{\"path\":\"{}\"}}", *script_path);
  }
  r["hint"] = fmt::format(
      "The script runtime's host process failed; this is not an error in the script. Rerun it unchanged with {}.",
      rerun);
  return r;
}

// Adds at most one hint, from the most specific test to the most general; a message that matches
// none comes back unchanged.
std::string append_runtime_hint(std::string_view message) {
  std::string m = util::to_lower_full(message);
  std::string msg(message);
  if (contains(m, "cannot find module"))
    return msg +
           "\n提示：require 白名单：fs、path、exceljs、pptxgenjs、docx、pdf-lib；库也可用全局 "
           "ExcelJS/PptxGenJS/docx/PDFLib。先 skill_read {\"skill\":\"runtime\"} 查看完整 API。";
  if (contains(m, "import ") || contains(m, "unexpected token 'export'"))
    return msg + "\n提示：不支持 ES module import；用全局变量或 require('…')。先 skill_read {\"skill\":\"runtime\"}。";
  // Must precede the general test below, which "fetch is not defined" would match as well. The
  // lowered text also catches the engine's "Can't find variable: fetch".
  if (contains(m, "fetch") && (contains(m, "not defined") || contains(m, "can't find variable")))
    return msg + "\n提示：运行时无网络/fetch。先 skill_read {\"skill\":\"runtime\"}。";
  // This engine says "Can't find variable: x" where others say "x is not defined".
  if (contains(message, "not a callable function") || contains(message, "not a constructor") ||
      contains(message, "is not defined") || contains(message, "not an object") ||
      contains(message, "Can't find variable") || contains(message, "is not a function"))
    return msg +
           "\n提示：嵌入式 JavaScriptCore 运行时（非 Node）。先 skill_read {\"skill\":\"runtime\"}。require('fs'|'path'|'exceljs'|'pptxgenjs'|'docx'|'pdf-lib')；pnk_exists/pnk_list 可查路径。勿在末尾写 main()。xlsx：await wb.xlsx.writeFile('out.xlsx')；pptx：await pptx.writeFile({ fileName: 'out.pptx' })。";
  return msg;
}

}  // namespace pennorak::tools::runtime
