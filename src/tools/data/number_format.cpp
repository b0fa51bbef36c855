#include "tools/data/number_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "tools/data/xlsx_reader.h"

namespace pennorak::tools::data {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// [h], [mm], [ss]: elapsed time; any other bracket is a colour, a
// condition or a locale.
bool elapsed_code(std::string_view inner) {
  if (inner.empty()) return false;
  const char c = lower(inner.front());
  if (c != 'h' && c != 'm' && c != 's') return false;
  for (char k : inner)
    if (lower(k) != c) return false;
  return true;
}

}  // namespace

std::uint8_t date_parts_of_code(std::string_view code) {
  bool year_or_day = false, month_or_minute = false, hour = false, second = false, elapsed = false;
  // Right after a seconds code, where a point and zeros show its fraction.
  bool after_seconds = false;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    const bool fraction_may_follow = after_seconds;
    after_seconds = false;
    if (c == '.' && fraction_may_follow) {
      std::size_t zeros = 0;
      while (i + 1 < code.size() && code[i + 1] == '0') ++i, ++zeros;
      digits = std::max(digits, std::min<std::size_t>(zeros, 3));
    } else if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // a literal, a space as wide as it, or a fill character
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string_view inner = code.substr(i + 1, close - i - 1);
      if (elapsed_code(inner)) {
        elapsed = true;
        hour = hour || lower(inner.front()) == 'h';
        after_seconds = lower(inner.front()) == 's';
      }
      i = close;
    } else {
      switch (lower(c)) {
        case 'y':
        case 'd': year_or_day = true; break;
        case 'm': month_or_minute = true; break;
        case 'h': hour = true; break;
        case 's':
          second = true;
          after_seconds = true;
          break;
        default: break;
      }
    }
  }
  // m is the minute next to hours or seconds, else the month.
  const bool time = hour || second || elapsed;
  std::uint8_t parts = 0;
  if (year_or_day || (month_or_minute && !time)) parts |= kShowsDate;
  if (time) parts |= kShowsTime;
  if (elapsed) parts |= kElapsedHours;
  if (time) parts |= static_cast<std::uint8_t>(digits << kSecondDigitsShift);
  return parts;
}

bool serial_names_day(double serial, std::uint8_t parts) {
  if (parts & kShowsDate) return true;
  return (parts & kShowsTime) && !(parts & kElapsedHours) && serial >= 1;
}

double serial_from_1904(double stored, std::uint8_t parts) {
  return serial_names_day(stored, parts) ? stored + kDays1904 : stored;
}

std::optional<double> serial_to_1904(double serial, std::uint8_t parts) {
  // The day moved back, or else the number as it is, whichever reads back;
  // a day before the base has no serial (one below zero is no date).
  const bool day = serial_names_day(serial, parts);
  for (double stored : {serial - kDays1904, serial})
    if (serial_from_1904(stored, parts) == serial && !(day && stored < 0)) return stored;
  return std::nullopt;
}

std::uint8_t builtin_date_parts(std::uint32_t id) {
  if (id >= 14 && id <= 17) return kShowsDate;
  if ((id >= 18 && id <= 21) || id == 45 || id == 47) return kShowsTime;
  if (id == 22) return kShowsDate | kShowsTime;
  if (id == 46) return kShowsTime | kElapsedHours;
  return 0;
}

std::string serial_date_text(double serial, std::uint8_t parts) {
  // 2958466 is 10000-01-01.
  if (!(parts & (kShowsDate | kShowsTime)) || !(serial >= 0 && serial < 2958466)) return number_text(serial);
  // Rounded in units of the fraction shown, so that a rounding up carries
  // into the seconds, minutes and days as it does on a clock.
  const int digits = (parts & kSecondDigits) >> kSecondDigitsShift;
  std::int64_t per_second = 1;
  for (int i = 0; i < digits; ++i) per_second *= 10;
  const auto units = static_cast<std::int64_t>(std::llround(serial * 86400 * static_cast<double>(per_second)));
  const std::int64_t seconds = units / per_second, fraction = units % per_second;
  const std::int64_t days = seconds / 86400, of_day = seconds % 86400;
  if (days >= 2958466) return number_text(serial);
  const std::int64_t hours = (parts & kElapsedHours) && !(parts & kShowsDate) ? seconds / 3600 : of_day / 3600;
  std::string time = fmt::format("{:02}:{:02}:{:02}", hours, of_day / 60 % 60, of_day % 60);
  if (digits) time += fmt::format(".{:0{}}", fraction, digits);
  if (!(parts & kShowsDate)) return time;
  using namespace std::chrono;
  const year_month_day ymd{sys_days{year{1899} / December / 30} + std::chrono::days{days}};
  std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()));
  return parts & kShowsTime ? date + " " + time : date;
}

}  // namespace pennorak::tools::data
