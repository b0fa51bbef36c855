#pragma once
// Scratch folders under a project's .cache, named by short keys of the
// session (and turn) ids, and the tests for cache and attachment paths.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace pennorak::core {

// Eight lowercase hex digits: the low 32 bits of SipHash-1-3 (zero key)
// over each string's bytes followed by one 0xFF byte.
std::string scratch_key(std::span<const std::string_view> parts);
inline std::string scratch_key(std::initializer_list<std::string_view> parts) {
  return scratch_key(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string skill_run_scratch_dir(std::string_view session_id);
std::string skill_run_script_path(std::string_view session_id);
std::string skill_run_error_path(std::string_view session_id);
// The source path is taken as written, so "a.docx" and "./a.docx" differ.
std::string ooxml_work_dir(std::string_view session_id, std::string_view turn_id, std::string_view source_path);

bool is_cache_path(std::string_view path);
bool is_attachment_path(std::string_view path);

}  // namespace pennorak::core
