#pragma once
// Which number formats show a cell's number as a date or a time, and the
// text such a cell reads as. Serial numbers are days since 1899-12-30 (the
// 1900 date base); a workbook on the 1904 base counts 1462 days fewer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pennorak::tools::data {

// What a number format shows of a serial number; 0 for a plain number.
inline constexpr std::uint8_t kShowsDate = 1;
inline constexpr std::uint8_t kShowsTime = 2;
inline constexpr std::uint8_t kElapsedHours = 4;  // [h]: hours counted past a day
// Bits 3 and 4: how many digits of a second's fraction the format shows
// after its seconds (ss.0 one, ss.000 three, the most a format shows).
inline constexpr unsigned kSecondDigitsShift = 3;
inline constexpr std::uint8_t kSecondDigits = 3 << kSecondDigitsShift;

inline constexpr double kDays1904 = 1462;

// Whether a cell of these parts holding this serial names a day of the
// calendar, which the workbook's base counts from: a date, or a time of day
// on a serial past the first day (a date and time shown by its time). A
// duration ([h]) or a time of day alone reads the same on either base.
bool serial_names_day(double serial, std::uint8_t parts);
// A stored serial of a 1904 workbook on the 1900 scale, as every reader
// answers it.
double serial_from_1904(double stored, std::uint8_t parts);
// The serial to store in a 1904 workbook for a number on the 1900 scale:
// the one that reads back as that number; nothing when none does (such as
// a time of day on a day before 1904-01-02) or when the number names a day
// before 1904-01-01, whose serial would be below zero.
std::optional<double> serial_to_1904(double serial, std::uint8_t parts);

// The parts a format code shows, from its date and time codes; quoted
// text, escaped characters and bracketed colours or locales count for none.
std::uint8_t date_parts_of_code(std::string_view code);
// The same for a built-in format id that the styles part does not define.
std::uint8_t builtin_date_parts(std::uint32_t id);

// The serial shown by those parts: 2021-01-01, 12:30:00 or
// 2021-01-01 12:30:00, rounded to the second or to the fraction of it the
// parts show (12:30:00.5); the number's own text for parts 0 or a serial
// outside 0 to 9999-12-31.
std::string serial_date_text(double serial, std::uint8_t parts);

}  // namespace pennorak::tools::data
