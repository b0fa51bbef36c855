#pragma once
// What a page's text would cost to extract, and its drawing to draw,
// measured before the engine does either. The engine keeps every text unit
// a page shows (some 80 bytes of memory for each), so a small compressed
// stream can show gigabytes of text; qpdf decodes the page's content
// streams and a small lexer counts the string bytes of the text-showing
// operators, each weighed by the text its font maps a code to, and the
// forms, tiling patterns and Type 3 glyphs drawn, each as often as it is
// drawn, stopping as soon as a budget is past. Pages are found as the
// engine finds them, whatever qpdf would make of a damaged page tree.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/cancel.h"
#include "util/result.h"

namespace pennorak::tools {

struct TextBudget {
  // Text units the page shows: each string byte its text operators show,
  // times the UTF-16 units its font may map a code to. 8 MiB keeps the
  // engine's record of a page near 0.7 GB, and the densest real pages
  // show well under a megabyte.
  std::uint64_t shown_bytes = 8ull << 20;
  // Decoded content bytes, each drawn form, pattern cell and Type 3 glyph
  // counted as often as it is drawn. The page's time bounds its drawing;
  // this refuses at once what could not be drawn within that time anyway
  // (a few million drawn forms, as a scatter of a million points is), so
  // that an amplifying page fails in a moment rather than at its time.
  std::uint64_t content_bytes = 4ull << 30;
};

// One document opened with qpdf for measuring its pages; one thread at a time.
class PageTextMeter {
 public:
  // "PDF 打开失败: {}" when qpdf cannot read the file.
  static TextResult<PageTextMeter> open(const std::filesystem::path& path);

  // Fails when page `page` (1-based) would show more text, or parse more
  // content, than `budget` allows ("PDF 第 {} 页{failure}: {}"), or with
  // "cancelled" once `cancel` is set.
  TextResult<void> check(std::uint32_t page, const TextBudget& budget, const util::CancelFlag& cancel,
                         std::string_view failure = "文本提取失败") const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pennorak::tools
