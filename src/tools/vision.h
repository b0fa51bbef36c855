#pragma once
// How a tool asks the session's own model about images: one request outside
// the conversation. The turn engine puts an implementation into the tool
// context; tools never reach the providers themselves.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::tools {

struct VisionReply {
  std::optional<std::string> finish_reason;
  std::string content;
  bool has_tool_calls = false;
};

class VisionModel {
 public:
  virtual ~VisionModel() = default;
  // One user message of `prompt` with the images (data URLs) in order; on
  // failure the display text of the provider's error ("missing api key",
  // "cancelled", ...).
  virtual std::expected<VisionReply, std::string> ask(std::string_view prompt,
                                                      const std::vector<std::string>& image_data_urls) = 0;
};

}  // namespace pennorak::tools
