#pragma once
// The style the print view adds to every printed page: its own paper and
// margin as the page's last @page rule, so that a page asking for another
// page box (a deck's slide size, a zero margin) is laid out for the paper
// it is printed on, colours printed as shown, and a table row kept whole on
// one sheet unless the page's own style says otherwise (no specificity).
#include <charconv>
#include <string>

namespace pennorak::shell {

inline constexpr const char* kPrintStyleId = "pennorak-print-style";

inline std::string print_page_style(bool letter, bool landscape, double margin_mm) {
  std::string size = letter ? "letter" : "A4";
  if (landscape) size += " landscape";
  // The shortest decimal that reads back as the same number, no exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, margin_mm, std::chars_format::fixed);
  std::string margin = ec == std::errc() ? std::string(buf, end) : "0";
  return "@page { size: " + size + "; margin: " + margin + "mm; }\n"
         "@media print { body { -webkit-print-color-adjust: exact; print-color-adjust: exact; }"
         " :where(tr) { break-inside: avoid; } }";
}

}  // namespace pennorak::shell
