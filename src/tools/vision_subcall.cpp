/*
 * Asks the context's vision model one question about a few project images and hands back its text
 * only when the answer is complete. The model, the number of paths and each file are checked in
 * that order before any request goes out, and the first failure ends the call. One extension table
 * decides both what counts as an image and which MIME type its data URL carries.
 */
#include "tools/vision_subcall.h"

#include <array>

#include "core/attachments.h"
#include "tools/io_plan.h"
#include "tools/vision.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

struct ImageExtension {
  std::string_view extension;
  std::string_view mime;
};

constexpr std::array<ImageExtension, 5> kImageExtensions{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
}};

// Returns a pointer into the static table, or null when the extension is missing or unknown.
// Photo.JPG is lowered to jpg and finds image/jpeg. The longest entries have four characters, so
// anything longer is turned away before it is copied.
const ImageExtension* image_extension_of(std::string_view path) {
  auto ext = extension_of(final_component(path));
  if (!ext || ext->size() > 4) return nullptr;
  std::string lower(*ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& e : kImageExtensions)
    if (e.extension == lower) return &e;
  return nullptr;
}

constexpr std::string_view kIncompleteText = "视觉子调用输出不完整，请重试或减少输入";

}  // namespace

bool is_image_path(std::string_view path) { return image_extension_of(path) != nullptr; }

std::string_view image_mime_from_path(std::string_view path) {
  const ImageExtension* e = image_extension_of(path);
  return e ? e->mime : "image/png";
}

std::expected<std::string, ToolError> vision_subcall(const ToolContext& ctx, core::ModelId model,
                                                     const std::vector<std::string>& paths, std::string_view prompt) {
  if (!core::model_supports_vision(model)) {
    return std::unexpected(ToolError::execution("vision subcall requires a vision-capable model"));
  }
  if (paths.empty() || paths.size() > kVisionMaxImages) {
    return std::unexpected(
        ToolError::invalid_args("paths must contain 1..=" + std::to_string(kVisionMaxImages) + " images"));
  }
  std::vector<std::string> images;
  images.reserve(paths.size());
  for (const auto& path : paths) {
    if (!is_image_path(path)) return std::unexpected(ToolError::execution("not an image file: " + path));
    auto url = core::attachment_data_url(ctx.project_root, path, image_mime_from_path(path));
    if (!url) return std::unexpected(ToolError::execution(std::move(url).error()));
    // Keeps the order of paths, so a prompt can refer to the images by position.
    images.push_back(std::move(*url));
  }
  // Without the engine's model (no turn) there is no key to ask with.
  if (!ctx.vision) return std::unexpected(ToolError::execution("missing api key"));

  auto reply = ctx.vision->ask(prompt, images);
  if (!reply) return std::unexpected(ToolError::execution(std::move(reply).error()));
  // A reply cut short by a length limit, one that calls tools and one of mere whitespace all count
  // as incomplete.
  bool complete = reply->finish_reason && *reply->finish_reason == "stop" && !reply->has_tool_calls &&
                  !util::trim_ws(reply->content).empty();
  if (!complete) return std::unexpected(ToolError::execution(std::string(kIncompleteText)));
  // Trimming served the check alone; the text goes back with its whitespace.
  return std::move(reply->content);
}

}  // namespace pennorak::tools
