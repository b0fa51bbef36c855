#pragma once
// The label a Word list level gives an item: its level text with each
// level's number written in that level's number format.
#include <array>
#include <string>
#include <string_view>

namespace pennorak::tools::office_md {

inline constexpr int kListLevels = 9;

// A number in a level's number format (w:numFmt): "lowerLetter" 28 ->
// "bb", "upperRoman" 4 -> "IV", "chineseCounting" 11 -> "十一". Decimal for
// a format this reader does not know and for a number a format cannot
// write (none below one; past the end of a closed set such as ⑳).
std::string list_number(int value, std::string_view format);

// A level's text (w:lvlText) with %1 ... %9 replaced by the numbers of
// those levels, each in its level's format, or all in decimal for a
// level that asks for legal numbering (w:isLgl). A label that would open
// its Markdown line as a bullet has that mark escaped.
std::string list_label(std::string_view level_text, const std::array<int, kListLevels>& values,
                       const std::array<std::string, kListLevels>& formats, bool legal);

}  // namespace pennorak::tools::office_md
