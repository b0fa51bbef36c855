/*
 * Formats a system clock time as UTC text, splitting it into whole seconds for gmtime_r and a
 * nanosecond rest.
 */
#include "util/time.h"

#include <ctime>
#include <fmt/format.h>

namespace pennorak::util {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns_total / 1'000'000'000;
  long long nanos = ns_total % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ns becomes second -1 and
  // 999999999 ns, printed as 23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Digits go in groups of three: 120 ms gives ".120", 1500 ns gives ".000001500".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace pennorak::util
