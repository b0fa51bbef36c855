#pragma once
// The built-in skills: guide documents compiled into the program, their
// one-line summary for the system prompt, and the lookup skill_read uses.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennorak::tools::runtime {

struct SkillEntry {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> documents;  // file names, in order
};

std::span<const SkillEntry> skill_catalog();

std::string skills_prompt_section();

// (skill, document) after short names and unique file names are resolved.
std::expected<std::pair<std::string, std::string>, std::string> resolve_skill_alias(std::string_view skill,
                                                                                    const std::string* doc);
std::expected<std::string_view, std::string> find_skill_doc(std::string_view skill, std::string_view doc);

}  // namespace pennorak::tools::runtime
