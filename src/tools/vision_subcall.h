#pragma once
// One question about project images to the session's own model, outside
// the conversation: the checks of the model, the paths and the answer, and
// the images read as data URLs. The request itself goes through the
// context's VisionModel.
#include <string>
#include <string_view>
#include <vector>

#include "core/model_catalog.h"
#include "tools/context.h"
#include "tools/tool_error.h"

namespace pennorak::tools {

inline constexpr std::size_t kVisionMaxImages = 4;

// The extension after the final component's last dot (a leading-dot-only
// name has none), ASCII-lower-cased, is png, jpg, jpeg, webp or gif.
bool is_image_path(std::string_view path);

// By that extension: "image/png", "image/jpeg", "image/gif", "image/webp";
// anything else "image/png".
std::string_view image_mime_from_path(std::string_view path);

// The answer text exactly as the model gave it, or Execution / InvalidArgs
// with the texts the calling tool passes on unchanged.
std::expected<std::string, ToolError> vision_subcall(const ToolContext& ctx, core::ModelId model,
                                                     const std::vector<std::string>& paths, std::string_view prompt);

}  // namespace pennorak::tools
