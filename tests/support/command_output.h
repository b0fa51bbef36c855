#pragma once
// What a shell command prints on its standard output (empty when it could
// not be started), for tests that look at files with other programs.
#include <array>
#include <cstdio>
#include <string>

namespace pennorak::testing {

inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

}  // namespace pennorak::testing
