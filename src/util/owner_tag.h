#pragma once
// The process id and start time that a temporary's name carries, so that
// one left by a killed process is told apart from one still in use, even
// when its process id has been taken by another process since.
#include <optional>
#include <string>
#include <string_view>

namespace pennorak::util {

// "<pid>-<start>-" for the calling process; read afresh each time, so a
// forked child names itself.
std::string owner_tag();

// Field n (3 or more, numbered as proc(5) numbers them) of a process's stat
// line, read after its name in parentheses, which may hold spaces and
// parentheses itself; empty when the line has none.
std::string_view proc_stat_field(std::string_view line, int n);

// The start time of process pid in clock ticks since boot (field 22 of its
// stat file), or empty when no such process runs.
std::string process_start_time(std::string_view pid);

struct OwnerTag {
  std::string_view pid;    // digits
  std::string_view start;  // digits
  std::string_view rest;   // what follows the tag's last "-"
};

// The tag at the front of text ("<digits>-<digits>-"), or none.
std::optional<OwnerTag> parse_owner_tag(std::string_view text);

// The tag of a temporary's name "<prefix><pid>-<start>-<16 lower-case hex
// digits><rest>", its rest what follows the digits; none for another name.
std::optional<OwnerTag> parse_temp_name(std::string_view name, std::string_view prefix);

// Whether s, what a temporary's name has after its random part, is empty
// or "." followed by ASCII letters and digits only.
bool is_plain_suffix(std::string_view s);

// Whether the process a tag names is no longer running: no process with its
// id, or one that started at another time.
bool owner_is_gone(const OwnerTag& tag);

}  // namespace pennorak::util
