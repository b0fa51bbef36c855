#pragma once
// What a page's text would cost to extract, measured before the engine
// extracts it. The engine keeps every glyph a page shows (some 80 bytes of
// memory for each byte of shown string), so a small compressed stream can
// show gigabytes of text; qpdf decodes the page's content streams and a
// small lexer counts the string bytes of the text-showing operators, forms
// counted as often as they are drawn, stopping as soon as a budget is past.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/cancel.h"
#include "util/result.h"

namespace pennorak::tools {

struct TextBudget {
  // String bytes the page's text operators show: 8 MiB keeps the engine's
  // record of a page near 0.7 GB, and the densest real pages show well
  // under a megabyte.
  std::uint64_t shown_bytes = 8ull << 20;
  // Decoded content bytes, each drawn form counted as often as it is
  // drawn: bounds the time of this measure and of the engine's parse.
  std::uint64_t content_bytes = 256ull << 20;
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
