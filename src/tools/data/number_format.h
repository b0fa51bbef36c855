#pragma once
// Which number formats show a cell's number as a date or a time, and the
// text such a cell reads as. Serial numbers are days since 1899-12-30 (the
// 1900 date base); a workbook on the 1904 base counts 1462 days fewer.
#include <cstdint>
#include <string>
#include <string_view>

namespace pennorak::tools::data {

// What a number format shows of a serial number; 0 for a plain number.
inline constexpr std::uint8_t kShowsDate = 1;
inline constexpr std::uint8_t kShowsTime = 2;
inline constexpr std::uint8_t kElapsedHours = 4;  // [h]: hours counted past a day

inline constexpr double kDays1904 = 1462;

// The parts a format code shows, from its date and time codes; quoted
// text, escaped characters and bracketed colours or locales count for none.
std::uint8_t date_parts_of_code(std::string_view code);
// The same for a built-in format id that the styles part does not define.
std::uint8_t builtin_date_parts(std::uint32_t id);

// The serial shown by those parts: 2021-01-01, 12:30:00 or
// 2021-01-01 12:30:00, to the nearest second; the number's own text for
// parts 0 or a serial outside 0 to 9999-12-31.
std::string serial_date_text(double serial, std::uint8_t parts);

}  // namespace pennorak::tools::data
