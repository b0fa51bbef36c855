#pragma once
// One broken validation rule. There are no warnings: every finding fails
// the package.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::tools::ooxml {

struct ValidationFinding {
  std::optional<std::size_t> line;
  std::string message;
  std::optional<std::string> part;  // another part the finding is about
  std::string_view rule;
  std::string_view spec;
};

using Findings = std::vector<ValidationFinding>;

}  // namespace pennorak::tools::ooxml
