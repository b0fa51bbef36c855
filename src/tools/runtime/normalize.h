#pragma once
// Turns a script as the model wrote it into the text the runtime runs:
// import/require lines of the known modules become globals, trailing
// main() calls go, and a script without main is wrapped into one.
#include <string>
#include <vector>
#include <string_view>

namespace pennorak::tools::runtime {

std::string normalize_script(std::string_view script);

// Lines split at "\n", a "\r" before it belonging to the line end; a final
// line end opens no further line.
std::vector<std::string_view> split_script_lines(std::string_view text);

}  // namespace pennorak::tools::runtime
