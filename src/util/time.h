#pragma once
#include <chrono>
#include <string>

namespace pennorak::util {

// RFC 3339 in UTC with the offset written "+00:00" and 0, 3, 6 or 9
// fraction digits, as few as the value needs.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

}  // namespace pennorak::util
