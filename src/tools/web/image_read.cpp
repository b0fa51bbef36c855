/*
 * Has the session's model describe project images. The model's vision support, the path list and
 * the file types are checked first; then one vision_subcall gets the whole batch, and its text is
 * returned together with the paths. A failing step ends the call with its error, so there is no
 * partial result.
 */
#include "tools/web/image_read.h"

#include "tools/io_plan.h"
#include "tools/vision_subcall.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {

using nlohmann::json;

namespace {
// Asks for a detailed description of the picture; used when the arguments hold no string prompt.
constexpr std::string_view kDefaultPrompt = "请详细描述图片内容";
}  // namespace

// The trimmed views point into args and are copied into out, so the result does not depend on
// args. One blank or non-string item refuses the whole list.
std::expected<std::vector<std::string>, ToolError> parse_image_paths(const json& args) {
  const json* paths = nullptr;
  if (args.is_object()) {
    auto it = args.find("paths");
    if (it != args.end()) paths = &*it;
  }
  if (!paths || !paths->is_array()) return std::unexpected(ToolError::invalid_args("paths required"));
  if (paths->empty() || paths->size() > kVisionMaxImages) {
    return std::unexpected(
        ToolError::invalid_args("paths must contain 1..=" + std::to_string(kVisionMaxImages) + " items"));
  }
  std::vector<std::string> out;
  for (const auto& item : *paths) {
    std::string_view text = item.is_string() ? util::trim_ws(item.get_ref<const std::string&>()) : std::string_view();
    if (text.empty()) return std::unexpected(ToolError::invalid_args("paths must be strings"));
    out.emplace_back(text);
  }
  return out;
}

ToolResult run_image_read(const ToolContext& ctx, json args) {
  if (!core::model_supports_vision(ctx.model)) {
    return std::unexpected(ToolError::execution("image_read requires a vision-capable model"));
  }
  PNK_TRY(std::vector<std::string> paths, parse_image_paths(args));
  // The names are judged before the model is called, so one PDF in the list refuses the batch
  // without a request.
  for (const auto& path : paths) {
    if (!is_image_path(path)) {
      return std::unexpected(ToolError::execution(
          "image_read only supports image files (.png, .jpg, .jpeg, .webp, .gif); use pdf_read for PDFs"));
    }
  }
  std::string prompt(kDefaultPrompt);
  if (args.is_object()) {
    auto it = args.find("prompt");
    // A prompt of another type is ignored rather than refused, while an empty string does replace
    // the default.
    if (it != args.end() && it->is_string()) prompt = it->get<std::string>();
  }
  PNK_TRY(std::string text, vision_subcall(ctx, ctx.model, paths, prompt));
  json result = json::object();
  result["count"] = paths.size();
  // The type of the first path stands for the batch, even a mixed one. front() relies on the
  // parser having refused an empty list.
  result["mime"] = std::string(image_mime_from_path(paths.front()));
  result["paths"] = paths;
  result["text"] = std::move(text);
  return result;
}

// maxItems is written out here while the parser uses kVisionMaxImages, so the two have to agree.
ToolSpec image_read_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"paths",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"minItems", 1},
             {"maxItems", 4},
             {"description", "Project-relative image paths (1-4)"}}},
           {"prompt", {{"type", "string"}, {"description", "Optional instruction for how to interpret the image(s)"}}},
       }},
      {"required", json::array({"paths"})},
      {"additionalProperties", false},
  };
  return {.name = "image_read",
          .label = "读取图片",
          .description = "Read 1-4 image files via vision and return a text description. Use paths array (e.g. rendered PDF pages "
          "under .cache/pdf/ or chat attachments under .cache/attachments/).",
          .parameters = std::move(parameters),
          .handler = run_image_read,
          .plan = plan_read_image_paths,
          .flags = {.vision_only = true}};
}


}  // namespace pennorak::tools
