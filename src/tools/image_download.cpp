/*
 * Registers image_download with its schema and plans its I/O, while the handler is
 * handler_not_built. The plan checks the output folder and claims it as a whole tree, since the
 * arguments name no files inside it.
 */
#include "tools/image_download.h"

#include "tools/changed_paths.h"

#include "tools/io_plan.h"
#include "util/result.h"

#include "tools/image_read.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

PlanStep plan_image_download(Planner& p) {
  // str gives null for a missing and for a non-string dir, so {"dir": 3} falls back to "images"
  // and is not refused.
  const std::string* dir = p.str("dir");
  PNK_TRY(std::string folder, validate_download_dir(dir ? std::optional<std::string_view>(*dir) : std::nullopt));
  // Records the cleaned folder, not the raw argument: "./out/" is planned as "out".
  return p.push(folder, IoAccess::WriteTree);
}

}  // namespace

using nlohmann::json;

ToolSpec image_download_spec() {
  // The default for dir repeats the one in validate_download_dir; change both together. The plan
  // does not look at urls, so their limits are not tested there.
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"urls",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"minItems", 1},
             {"maxItems", 20},
             {"description", "Public http(s) image URLs to download (1-20)"}}},
           {"dir",
            {{"type", "string"},
             {"default", "images"},
             {"description", "Project-relative output folder (default 'images'); created if missing"}}},
       }},
      {"required", json::array({"urls"})},
      {"additionalProperties", false},
  };
  return {.name = "image_download",
          .label = "下载图片",
          .description = "Download 1-20 public http(s) image URLs to a project folder and return local relative paths. Use this to "
          "localize remote images before inserting them into documents: skill_run / typst_to_pdf / html_to_pdf only "
          "reference local files (the skill_run runtime has no network). Independent of docx/pptx/pdf generation "
          "— it only fetches files. Returns downloaded[] ({url, path, bytes, width, height, format}) and "
          "failed[] ({url, error}); reference the returned path values when building documents.",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_image_download,
          .changed_paths = changed_downloaded_paths};
}

}  // namespace pennorak::tools
